#pragma once
// Desktop notifications (org.freedesktop.Notifications). A notification shown under an
// identifier replaces the one shown earlier under the same identifier while that one is still up.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "desktop/bus.h"

namespace sdbus {
class IProxy;
}

namespace desktop {

// The most identifiers remembered; the oldest are forgotten first.
inline constexpr size_t kMaxNotificationIds = 256;

class Notifier {
 public:
  // app: the program's name as the daemon shows it; desktopId: its desktop entry without
  // ".desktop", so the daemon can find its icon.
  Notifier(std::shared_ptr<Bus> bus, std::string app, std::string desktopId);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues the notification without waiting; done (when given) gets the outcome on the bus thread.
  void Show(const std::string& title, const std::string& body, const std::string& identifier,
            std::function<void(base::Status)> done = {});

  struct Impl;

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Impl> impl_;
};

// The body as markup: &, < and > escaped (for daemons that read the body as markup).
std::string EscapeMarkup(std::string_view text);

}  // namespace desktop
