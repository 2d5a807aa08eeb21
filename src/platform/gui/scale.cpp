/*
 * Works out the display scale from GDK_SCALE and the Xft.dpi resource. X11XftDpi fetches the
 * server's resource string and passes it to XftDpi, whose result DesktopScale uses when GDK_SCALE
 * gives no usable number.
 */
#include "gui/scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <X11/Xlib.h>

namespace gui {

std::optional<float> XftDpi(std::string_view resources) {
  constexpr std::string_view kName = "Xft.dpi:";
  size_t at = 0;
  while (at < resources.size()) {
    size_t end = resources.find('\n', at);
    if (end == std::string_view::npos) end = resources.size();
    const std::string_view line = resources.substr(at, end - at);
    at = end + 1;
    // The first matching line decides, even when its value turns out to be unusable.
    if (line.substr(0, kName.size()) != kName) continue;
    const std::string value(line.substr(kName.size()));
    char* stop = nullptr;
    const double dpi = std::strtod(value.c_str(), &stop);
    while (stop != nullptr && (*stop == ' ' || *stop == '\t' || *stop == '\r')) ++stop;
    if (stop == value.c_str() || (stop != nullptr && *stop != '\0') || !(dpi > 0) || !std::isfinite(dpi)) return std::nullopt;
    return float(dpi);
  }
  return std::nullopt;
}

float DesktopScale(const char* gdkScale, std::optional<float> xftDpi) {
  if (gdkScale != nullptr && *gdkScale != '\0') {
    char* stop = nullptr;
    const long n = std::strtol(gdkScale, &stop, 10);
    // Trailing text rejects the value: "1.5" stops at the dot and falls through to the dpi.
    if (*stop == '\0' && n >= long(kMinScale) && n <= long(kMaxScale)) return float(n);
  }
  if (xftDpi) {
    // For example 110 / 96 × 4 is about 4.58, which rounds to 5 quarters, or 1.25.
    const float quarters = std::round(*xftDpi / 96.0f * 4.0f) / 4.0f;
    return std::clamp(quarters, kMinScale, kMaxScale);
  }
  return 1;
}

std::optional<float> X11XftDpi() {
  ::Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return std::nullopt;
  const char* resources = XResourceManagerString(dpy);
  // Parsed before the display is closed, because Xlib owns the string and frees it with the
  // connection.
  std::optional<float> dpi = resources != nullptr ? XftDpi(resources) : std::nullopt;
  XCloseDisplay(dpy);
  return dpi;
}

}  // namespace gui
