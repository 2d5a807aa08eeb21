#pragma once
// The tray item: a StatusNotifierItem showing the program's mark, with its menu ("打开", a
// separator, "退出") served over the D-Bus menu interface. A left click (the host's Activate)
// and "打开" open the window; "退出" quits. Making it fails when the desktop has no tray (no
// StatusNotifierWatcher on the bus, or one that says no tray host is showing items), so the
// caller can fall back to a program that ends with its window.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/bus.h"

namespace sdbus {
class IObject;
class IProxy;
}  // namespace sdbus

namespace desktop {

struct TrayActions {
  std::function<void()> open;  // both run on the bus thread: hand the work on
  std::function<void()> quit;
};

// Menu entry ids of the D-Bus menu.
inline constexpr int kMenuOpen = 1;
inline constexpr int kMenuSeparator = 2;
inline constexpr int kMenuQuit = 3;

class Tray {
 public:
  // dark: the desktop's appearance, which decides the mark's colour (white on a dark desktop).
  static base::Result<std::unique_ptr<Tray>> Install(std::shared_ptr<Bus> bus, TrayActions actions, bool dark);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Repaints the mark for a changed appearance.
  void SetDark(bool dark);
  // The well-known name the item is registered under.
  const std::string& serviceName() const { return service_; }

  struct Impl;

 private:
  Tray() = default;
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Impl> impl_;
  std::string service_;
};

// The icon as the tray protocol carries it: width, height and ARGB32 pixels in network byte order.
struct TrayPixmap {
  int width = 0, height = 0;
  std::vector<uint8_t> argb;
};
std::vector<TrayPixmap> TrayPixmaps(bool dark);

}  // namespace desktop
