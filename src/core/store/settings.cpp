#include "store/settings.h"

#include <algorithm>

#include "base/utf8.h"
#include "store/disk.h"

namespace store {

using base::Fail;
using base::Json;
using base::Status;

base::Status FromJSON(const Json& j, Settings& s) {
  base::ObjectReader o(j);
  if (auto r = o.Get("preventSleep", s.PreventSleep); !r) return r;
  if (auto r = o.Get("activeThread", s.ActiveThread); !r) return r;
  if (auto r = o.Get("roles", s.Roles); !r) return r;
  if (auto r = o.Get("lanes", s.Lanes); !r) return r;
  if (auto r = o.Get("appearance", s.Appearance); !r) return r;
  if (auto r = o.Get("updateChannel", s.UpdateChannel); !r) return r;
  if (auto r = o.Get("autoUpdate", s.AutoUpdate); !r) return r;
  return o.Get("updateChecked", s.UpdateChecked);
}

base::Result<Settings> readSettings(const fs::path& root) {
  fs::path path = root / kSettingsFile;
  if (!fileExists(path)) return Settings{};
  Settings s;
  if (auto r = readJSON(path, s); !r) return Fail(broken(kSettingsFile));
  return s;
}

Status SaveSettings(const fs::path& root, const Settings& s) {
  if (auto r = checkRoot(root); !r) return r;
  fs::path path = root / kSettingsFile;
  Json doc = Json::object();
  auto text = base::ReadFile(path);
  // A settings file that cannot be read (a folder in its place, say) is reported as the store's
  // read error, not as a system message with the absolute path.
  if (!text && !text.error().Is(base::ErrorKind::NotFound)) return Fail(broken(kSettingsFile));
  if (text && !base::utf8::TrimSpace(*text).empty()) {
    auto parsed = base::ParseJSON(*text);
    if (!parsed || !parsed->is_object()) return Fail(broken(kSettingsFile));
    doc = std::move(*parsed);
  }
  auto setOrErase = [&](const char* key, bool set, Json value) {
    if (set)
      doc[key] = std::move(value);
    else
      doc.erase(key);
  };
  doc["preventSleep"] = s.PreventSleep;
  setOrErase("activeThread", !s.ActiveThread.empty(), s.ActiveThread);
  setOrErase("roles", !s.Roles.Empty(), ToJSON(s.Roles));
  setOrErase("lanes", s.Lanes.Set, ToJSON(s.Lanes));
  setOrErase("appearance", s.Appearance == "light" || s.Appearance == "dark", s.Appearance);
  setOrErase("updateChannel", s.UpdateChannel == "preview", s.UpdateChannel);
  setOrErase("updateChecked", !s.UpdateChecked.empty(), s.UpdateChecked);

  // The top level comes out sorted, values of keys owned elsewhere with their objects sorted too,
  // while the owned records keep their declared order.
  static constexpr std::string_view owned[] = {"roles", "lanes"};
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) {
    bool isOwned = std::find(std::begin(owned), std::end(owned), k) != std::end(owned);
    out[k] = isOwned ? doc[k] : base::SortKeys(doc[k]);
  }
  return writeJSON(path, out);
}

}  // namespace store
