#pragma once
// settings.json: the workbench settings. SaveSettings merges into the file and keeps every key it
// does not own.
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "store/lanes.h"
#include "store/roles.h"

namespace store {

inline constexpr std::string_view kSettingsFile = "settings.json";

struct Settings {
  bool PreventSleep = false;
  std::string ActiveThread;
  store::Roles Roles;
  store::Lanes Lanes;
  std::string Appearance;     // "light" or "dark"; anything else is not written
  std::string UpdateChannel;  // "preview"; anything else is not written
  bool AutoUpdate = false;    // read and handed back, never written here
  std::string UpdateChecked;  // RFC 3339 without fractional seconds

  bool operator==(const Settings&) const = default;
};

base::Status FromJSON(const base::Json& j, Settings& s);

// A missing file gives empty settings; an unreadable one "settings.json 无法读取。".
base::Result<Settings> readSettings(const std::filesystem::path& root);
// Sets the owned keys in the file (removing the empty ones), keeps every other key, and writes
// the keys sorted. A file that does not parse as an object is reported and not overwritten.
base::Status SaveSettings(const std::filesystem::path& root, const Settings& s);

}  // namespace store
