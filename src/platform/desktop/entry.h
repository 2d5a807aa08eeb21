#pragma once
// The program's place in the desktop: its desktop entry and icon in the user's data folder (so
// launchers list it and kolvane:// links find it) and its registration as the default handler
// of the kolvane scheme. Files are written only when their bytes or modes differ.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace desktop {

inline constexpr std::string_view kDesktopId = "kolvane";              // the entry's file name without ".desktop"
inline constexpr std::string_view kDesktopFile = "kolvane.desktop";
inline constexpr std::string_view kSchemeMime = "x-scheme-handler/kolvane";
// Time allowed to xdg-mime.
inline constexpr std::chrono::seconds kRegisterTimeout{20};

// When set to a non-empty value, nothing is written to or registered with the desktop (tests).
inline constexpr const char* kSkipDesktopEnv = "KOLVANE_SKIP_DOCK_BUNDLE";
bool DesktopWritesSkipped();

// Writes path with bytes and mode unless it already has exactly those; returns whether it wrote.
// Missing parent folders are made with mode 0755.
base::Result<bool> WriteIfChanged(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// What starts a program whose path holds "%" (see DesktopEntryText).
inline constexpr std::string_view kExecWrapper = "/usr/bin/env";
// The entry's text for this executable; fails for a path that an entry cannot carry.
base::Result<std::string> DesktopEntryText(const std::filesystem::path& executable);
// One argument of an entry's Exec line, quoted and escaped.
std::string ExecQuote(std::string_view arg);

struct EntryWrites {
  bool entry = false, icon = false;  // which files changed
};
// Writes <dataHome>/applications/kolvane.desktop and the icon under <dataHome>/icons.
base::Result<EntryWrites> InstallDesktopEntry(const std::filesystem::path& dataHome,
                                              const std::filesystem::path& executable);

// Makes the entry the default handler of kolvane:// links (xdg-mime, with an argv).
base::Status RegisterSchemeHandler(const base::Context& ctx);

// The path of a program found in PATH; empty when there is none.
std::filesystem::path FindProgram(std::string_view name);

}  // namespace desktop
