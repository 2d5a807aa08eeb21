#pragma once
// The display scale: device pixels per layout unit. Sizes everywhere in the views are layout
// units (logical pixels); text is rasterised and shapes are drawn at device resolution. On X11
// windows are sized in device pixels and the desktop says its scale through GDK_SCALE (a whole
// number the user set) or the Xft.dpi resource (96 is 1); elsewhere the window system reports
// it as the ratio of the drawable to the window.
#include <optional>
#include <string_view>

namespace gui {

inline constexpr float kMinScale = 1, kMaxScale = 4;

// The Xft.dpi value of an X resource database string ("Xft.dpi:\t192\n..."); nullopt when absent
// or not a positive number.
std::optional<float> XftDpi(std::string_view resources);

// The scale from GDK_SCALE's text (may be null) and the Xft.dpi value: GDK_SCALE when it is a
// whole number from 1 to 4, else Xft.dpi / 96 to the nearest quarter, within 1 to 4; else 1.
float DesktopScale(const char* gdkScale, std::optional<float> xftDpi);

// Xft.dpi of the X server DISPLAY names, read over a connection of its own; nullopt without one.
std::optional<float> X11XftDpi();

}  // namespace gui
