#pragma once
// The desktop's appearance and reduce-motion preferences. Read from the desktop portal over the
// session bus (org.freedesktop.appearance) and from GNOME's settings; anything the desktop does
// not expose stays off (light appearance, motion allowed).
#include <chrono>
#include <optional>
#include <string_view>

#include "gui/frame.h"

namespace gui {

// Time allowed to each helper command before it is killed.
inline constexpr std::chrono::milliseconds kPrefsCommandTimeout{1500};

SystemPrefs ReadSystemPrefs();

// Parsers of the helper commands' output; nullopt when the output says nothing usable.
// `gdbus call ... Settings.ReadOne org.freedesktop.appearance color-scheme`: "(<uint32 1>,)"
// (1 prefers dark, 2 prefers light, 0 no preference); Settings.Read nests one more variant.
std::optional<bool> ParsePortalColorScheme(std::string_view out);
// `gsettings get org.gnome.desktop.interface color-scheme`: "'prefer-dark'".
std::optional<bool> ParseGnomeColorScheme(std::string_view out);
// `gsettings get org.gnome.desktop.interface gtk-theme`: a name ending in "-dark" is dark.
std::optional<bool> ParseGtkThemeName(std::string_view out);
// `gsettings get org.gnome.desktop.interface enable-animations`: "false" asks for less motion.
std::optional<bool> ParseEnableAnimations(std::string_view out);

}  // namespace gui
