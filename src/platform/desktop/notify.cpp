/*
 * Sends notifications to the desktop's daemon and keeps track of which daemon id belongs to which
 * identifier. Show only queues work; the proxy, the daemon's capabilities and the id table are
 * touched on the bus thread, so they need no lock. The first call sets up the proxy, and a closing
 * signal from the daemon removes the matching identifier again.
 */
#include "desktop/notify.h"

#include <algorithm>
#include <deque>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "base/log.h"

namespace desktop {
namespace {
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
}  // namespace

struct Notifier::Impl {
  std::string app, desktopId;
  // Bus thread only from here on.
  std::unique_ptr<sdbus::IProxy> proxy;
  std::optional<bool> markup;  // whether the daemon reads bodies as markup; asked once
  std::map<std::string, uint32_t> ids;  // identifier -> the daemon's id of what it shows
  std::deque<std::string> order;        // identifiers, oldest first
  // Keeps ids and order holding the same identifiers. One that is already known gets its new id
  // but keeps its old place in the queue, so showing it again does not make it younger.
  void Remember(const std::string& identifier, uint32_t id) {
    if (ids.emplace(identifier, id).second) {
      order.push_back(identifier);
    } else {
      ids[identifier] = id;
    }
    while (order.size() > kMaxNotificationIds) {
      ids.erase(order.front());
      order.pop_front();
    }
  }
  void Forget(uint32_t id) {
    for (auto it = ids.begin(); it != ids.end(); ++it) {
      if (it->second == id) {
        // The queue entry goes first because the search reads the key that the map erase destroys.
        order.erase(std::find(order.begin(), order.end(), it->first));
        ids.erase(it);
        return;
      }
    }
  }
};

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on the source characters one by one, so an ampersand it has written is not escaped
  // again: "a<b&c" becomes "a&lt;b&amp;c".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Notifier::Notifier(std::shared_ptr<Bus> bus, std::string app, std::string desktopId)
    : bus_(std::move(bus)), impl_(std::make_shared<Impl>()) {
  impl_->app = std::move(app);
  impl_->desktopId = std::move(desktopId);
}

Notifier::~Notifier() {
  auto impl = impl_;
  // The proxy belongs to the bus thread, so it is dropped there.
  bus_->Run([impl](sdbus::IConnection&) { impl->proxy.reset(); });
}

void Notifier::Show(const std::string& title, const std::string& body, const std::string& identifier,
                    std::function<void(base::Status)> done) {
  auto impl = impl_;
  bus_->Post([impl, title, body, identifier, done](sdbus::IConnection& conn) {
    auto report = [&done](base::Status st) {
      if (done) done(std::move(st));
    };
    try {
      if (!impl->proxy) {
        impl->proxy = sdbus::createProxy(conn, kName, kPath);
        // Impl owns the proxy and the proxy owns this handler, so a strong pointer here would keep
        // all three alive for good.
        std::weak_ptr<Impl> weak = impl;
        impl->proxy->uponSignal("NotificationClosed").onInterface(kName).call([weak](uint32_t id, uint32_t) {
          if (auto im = weak.lock()) im->Forget(id);
        });
        impl->proxy->finishRegistration();
      }
      // If this call throws, markup stays unset and the next Show asks again.
      if (!impl->markup) {
        std::vector<std::string> caps;
        impl->proxy->callMethod("GetCapabilities").onInterface(kName).storeResultsTo(caps);
        impl->markup = std::find(caps.begin(), caps.end(), "body-markup") != caps.end();
      }
      // Zero asks the daemon for a new notification; a remembered id asks it to replace that one.
      // An empty identifier is neither looked up nor remembered.
      uint32_t replaces = 0;
      if (auto it = impl->ids.find(identifier); !identifier.empty() && it != impl->ids.end()) replaces = it->second;
      std::map<std::string, sdbus::Variant> hints{{"desktop-entry", sdbus::Variant(impl->desktopId)},
                                                  {"urgency", sdbus::Variant(uint8_t(1))}};
      uint32_t id = 0;
      impl->proxy->callMethod("Notify")
          .onInterface(kName)
          .withArguments(impl->app, replaces, impl->desktopId, title, *impl->markup ? EscapeMarkup(body) : body,
                         std::vector<std::string>{}, hints, int32_t(-1))
          .storeResultsTo(id);
      if (!identifier.empty()) impl->Remember(identifier, id);
      report(base::Ok());
    } catch (const sdbus::Error& e) {
      base::LogCause("通知没有发出", BusError(e).message);
      report(base::Fail(BusError(e)));
    }
  });
}

}  // namespace desktop
