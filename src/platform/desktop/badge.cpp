/*
 * Publishes a count on the session bus in two ways: pushed as an Update signal and returned from a
 * Query call. Create registers the object on the bus thread and waits, so that a failure there
 * becomes its result. Show stores the count under the mutex and then posts the signal, while Query
 * answers from the stored count.
 */
#include "desktop/badge.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <sdbus-c++/sdbus-c++.h>

namespace desktop {
namespace {
constexpr const char* kIface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kPath = "/com/kolvane/LauncherEntry";

// A count of 7 gives count 7 and visible true; 0 gives visible false, which hides the badge.
std::map<std::string, sdbus::Variant> Props(int64_t count) {
  return {{"count", sdbus::Variant(count)}, {"count-visible", sdbus::Variant(count > 0)}};
}
}  // namespace

struct LauncherBadge::Impl {
  std::string uri;
  std::mutex mu;
  int64_t count = 0;
  std::unique_ptr<sdbus::IObject> object;  // bus thread
};

base::Result<std::unique_ptr<LauncherBadge>> LauncherBadge::Create(std::shared_ptr<Bus> bus, std::string desktopFile) {
  std::unique_ptr<LauncherBadge> badge(new LauncherBadge());
  badge->bus_ = bus;
  badge->impl_ = std::make_shared<Impl>();
  badge->impl_->uri = "application://" + desktopFile;
  std::weak_ptr<Impl> weak = badge->impl_;
  auto st = bus->Run([&](sdbus::IConnection& conn) {
    auto& im = *badge->impl_;
    im.object = sdbus::createObject(conn, kPath);
    im.object->registerSignal("Update").onInterface(kIface).withParameters<std::string, std::map<std::string, sdbus::Variant>>(
        "app_uri", "properties");
    // Docks that start after us ask for the current state.
    im.object->registerMethod("Query").onInterface(kIface).withOutputParamNames("app_uri", "properties").implementedAs([weak] {
      auto im = weak.lock();
      if (!im) return std::make_tuple(std::string(), Props(0));
      std::lock_guard<std::mutex> lock(im->mu);
      return std::make_tuple(im->uri, Props(im->count));
    });
    im.object->finishRegistration();
  });
  if (!st) return tl::unexpected(st.error());
  return badge;
}

LauncherBadge::~LauncherBadge() {
  auto impl = impl_;
  bus_->Run([impl](sdbus::IConnection&) { impl->object.reset(); });
}

void LauncherBadge::Show(int64_t count) {
  count = std::max<int64_t>(count, 0);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Stored before the signal is posted, so a Query that arrives in between already gets the new
    // number.
    impl_->count = count;
  }
  auto impl = impl_;
  // The count is captured by value, so each call sends its own number even if a later Show has
  // replaced the stored one.
  bus_->Post([impl, count](sdbus::IConnection&) {
    if (impl->object) impl->object->emitSignal("Update").onInterface(kIface).withArguments(impl->uri, Props(count));
  });
}

}  // namespace desktop
