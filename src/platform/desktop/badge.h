#pragma once
// The launcher's badge: the count of unread lines on the program's icon in docks and launchers
// that follow the com.canonical.Unity.LauncherEntry signal. A count of 0 hides the badge.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/bus.h"

namespace sdbus {
class IObject;
}

namespace desktop {

class LauncherBadge {
 public:
  // desktopFile: the entry's file name ("kolvane.desktop").
  static base::Result<std::unique_ptr<LauncherBadge>> Create(std::shared_ptr<Bus> bus, std::string desktopFile);
  ~LauncherBadge();
  LauncherBadge(const LauncherBadge&) = delete;
  LauncherBadge& operator=(const LauncherBadge&) = delete;

  // Publishes the count (negative counts as 0) without waiting.
  void Show(int64_t count);

  struct Impl;

 private:
  LauncherBadge() = default;
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace desktop
