#pragma once
// Showing a file in the file manager: selected in its folder through the file manager's
// org.freedesktop.FileManager1.ShowItems, else its folder opened with xdg-open. Never the file
// itself, which might be a program or a script.
#include <chrono>
#include <filesystem>
#include <functional>

#include "base/error.h"

namespace desktop {

// Time allowed to the file manager to take the request before the folder is opened instead.
inline constexpr std::chrono::milliseconds kRevealCallTimeout{2000};

// Fails at once when the file does not exist. Otherwise returns at once: a thread of its own asks
// the file manager over a session-bus connection of its own and, when no file manager takes the
// request, starts xdg-open on the folder. done, when given, receives the outcome on that thread
// (an error only when neither way could be taken).
base::Status Reveal(const std::filesystem::path& file, std::function<void(base::Status)> done = nullptr);

}  // namespace desktop
