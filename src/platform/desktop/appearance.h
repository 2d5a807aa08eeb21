#pragma once
// The desktop's appearance (dark or light) and its reduce-motion wish, read from the desktop
// portal's settings and followed through its change signal. What the desktop does not say stays
// off: light, with motion.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "desktop/bus.h"

namespace sdbus {
class IProxy;
}

namespace desktop {

struct Appearance {
  bool dark = false;
  bool reduceMotion = false;
  friend bool operator==(const Appearance&, const Appearance&) = default;
};

// One setting the portal reported: a number, a flag or a text.
using SettingValue = std::variant<uint32_t, bool, std::string>;
// "namespace key" -> value.
using SettingMap = std::map<std::string, SettingValue>;

// The rules: the portal's own color-scheme and reduced-motion first, then GNOME's interface
// settings (color-scheme, the theme's name, enable-animations).
Appearance AppearanceFrom(const SettingMap& settings);

class AppearanceWatch {
 public:
  // Reads the settings without waiting and calls onChange (on the bus thread) whenever the
  // result differs from the last one; the first answer counts as a change from the defaults.
  static std::unique_ptr<AppearanceWatch> Start(std::shared_ptr<Bus> bus, std::function<void(Appearance)> onChange);
  ~AppearanceWatch();
  AppearanceWatch(const AppearanceWatch&) = delete;
  AppearanceWatch& operator=(const AppearanceWatch&) = delete;

  Appearance Current() const;

  struct Impl;

 private:
  AppearanceWatch() = default;
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace desktop
