/*
 * Puts the program's icon in the desktop's tray by exporting two D-Bus objects, the item and its
 * menu, and telling the tray's watcher about them. Install does this on the bus thread: name
 * first, then both objects, then the registration, then a watch for a restarted watcher. Hosts
 * afterwards read properties and call methods, and clicks end in the open and quit actions.
 * SetDark swaps the pixmaps under the lock and signals the hosts to fetch them again. Handlers
 * reach the shared state through weak pointers, and teardown runs on the bus thread as well.
 */
#include "desktop/tray.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include <sdbus-c++/sdbus-c++.h>

#include "base/log.h"
#include "desktop/mark.h"

namespace desktop {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Props = std::map<std::string, sdbus::Variant>;
using MenuItem = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;

// The entries' properties, before filtering by the names a host asks for.
Props EntryProps(int id) {
  switch (id) {
    case 0:
      return {{"children-display", sdbus::Variant(std::string("submenu"))}};
    case kMenuOpen:
      return {{"label", sdbus::Variant(std::string("打开"))}, {"enabled", sdbus::Variant(true)},
              {"visible", sdbus::Variant(true)}};
    case kMenuSeparator:
      return {{"type", sdbus::Variant(std::string("separator"))}, {"visible", sdbus::Variant(true)}};
    case kMenuQuit:
      return {{"label", sdbus::Variant(std::string("退出"))}, {"enabled", sdbus::Variant(true)},
              {"visible", sdbus::Variant(true)}};
    default:
      // An unknown id has no properties, so GetProperty can search the result before it checks the
      // id.
      return {};
  }
}

// Relies on the entry ids running from 0, the root, up to kMenuQuit without gaps. A new entry has
// to keep to that or move this bound.
bool KnownEntry(int id) { return id >= 0 && id <= kMenuQuit; }

// An empty list of names asks for everything. Names the entry lacks are left out without an error:
// "label" asked of the separator gives an empty map.
Props Filter(Props props, const std::vector<std::string>& names) {
  if (names.empty()) return props;
  Props out;
  for (const auto& n : names) {
    if (auto it = props.find(n); it != props.end()) out.emplace(n, it->second);
  }
  return out;
}

// Only the root has children, and they have none themselves, so a depth of 1 and the unlimited -1
// give the same tree. Depth 0 returns the entry alone.
MenuItem Entry(int id, int depth, const std::vector<std::string>& names) {
  std::vector<sdbus::Variant> children;
  if (id == 0 && depth != 0) {
    for (int child : {kMenuOpen, kMenuSeparator, kMenuQuit}) {
      // Each child is wrapped in a variant because the protocol's layout type is recursive and
      // D-Bus signatures cannot express that directly.
      children.emplace_back(MenuItem(child, Filter(EntryProps(child), names), std::vector<sdbus::Variant>{}));
    }
  }
  return MenuItem(id, Filter(EntryProps(id), names), std::move(children));
}

std::vector<Pixmap> ToWire(const std::vector<TrayPixmap>& maps) {
  std::vector<Pixmap> out;
  for (const auto& m : maps) out.emplace_back(m.width, m.height, m.argb);
  return out;
}

}  // namespace

std::vector<TrayPixmap> TrayPixmaps(bool dark) {
  std::vector<TrayPixmap> out;
  // The tray's own size, and twice that for scaled panels.
  for (int size : {32, 64}) {
    // The margin grows with the size, 3 pixels at 32 and 6 at 64, so both images show the same
    // drawing at different scales.
    const MarkImage img = RenderCube(size, 3.0 * size / 32);
    TrayPixmap pm;
    pm.width = pm.height = size;
    pm.argb.resize(size_t(size) * size_t(size) * 4);
    const uint8_t c = dark ? 255 : 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        uint8_t* p = &pm.argb[(size_t(y) * size_t(size) + size_t(x)) * 4];
        // The protocol wants the bytes as alpha, red, green, blue, while the rendered image has
        // alpha last. Only its alpha is used, as the colour is set here.
        p[0] = img.at(x, y)[3];
        // The colour is not multiplied by the coverage: a half-covered pixel of the dark variant
        // is 128, 255, 255, 255. Wholly transparent pixels are zero throughout.
        p[1] = p[2] = p[3] = p[0] != 0 ? c : 0;
      }
    }
    out.push_back(std::move(pm));
  }
  return out;
}

// Held by a shared pointer so that work queued on the bus thread can outlive the Tray. The objects
// and proxy are made and dropped on that thread; the lock is only for the pixmaps, which SetDark
// replaces from its caller's thread.
struct Tray::Impl {
  TrayActions actions;
  std::mutex mu;  // the pixmaps are read by property getters on the bus thread
  std::vector<TrayPixmap> pixmaps;
  std::unique_ptr<sdbus::IObject> item, menu;
  std::unique_ptr<sdbus::IProxy> dbus;  // the bus daemon: the watcher's comings and goings
  uint32_t revision = 1;
};

namespace {

// Asks the watcher to show our item; fails when there is no watcher or it has no host.
void RegisterWithWatcher(sdbus::IConnection& conn, const std::string& service) {
  auto watcher = sdbus::createProxy(conn, kWatcherName, kWatcherPath);
  // Throws when the call fails, for instance because nobody owns the watcher's name. During
  // Install that ends the set-up; after a restart of the watcher the signal handler catches it.
  watcher->callMethod("RegisterStatusNotifierItem").onInterface(kWatcherName).withArguments(service);
  sdbus::Variant hosts;
  try {
    hosts = watcher->getProperty("IsStatusNotifierHostRegistered").onInterface(kWatcherName);
  } catch (const sdbus::Error&) {
    return;  // a watcher that does not say: trust it
  }
  // A watcher without a host accepts items that nobody draws, so this counts as a failure rather
  // than leaving the user without a visible icon.
  if (!hosts.get<bool>()) throw sdbus::Error("org.kolvane.NoTrayHost", "托盘区没有在显示图标");
}

}  // namespace

base::Result<std::unique_ptr<Tray>> Tray::Install(std::shared_ptr<Bus> bus, TrayActions actions, bool dark) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->bus_ = bus;
  tray->impl_ = std::make_shared<Impl>();
  tray->impl_->actions = std::move(actions);
  tray->impl_->pixmaps = TrayPixmaps(dark);
  // The process id keeps two running programs apart; process 4321 asks for
  // org.kde.StatusNotifierItem-4321-1.
  tray->service_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  // Impl owns the objects and they own their handlers, so a strong pointer in a handler would form
  // a cycle and Impl would never be freed.
  std::weak_ptr<Impl> weak = tray->impl_;
  const std::string service = tray->service_;
  auto st = bus->Run([&](sdbus::IConnection& conn) {
    Impl& im = *tray->impl_;
    // The name is taken before the registration below, because the watcher is given this name to
    // find the item by.
    conn.requestName(service);

    im.item = sdbus::createObject(conn, kItemPath);
    auto& item = *im.item;
    auto str = [&](const char* name, std::string value) {
      // The getter runs long after this helper has returned, so it carries its own copy of the
      // value.
      item.registerProperty(name).onInterface(kItemIface).withGetter([value] { return value; });
    };
    str("Category", "ApplicationStatus");
    str("Id", "kolvane");
    str("Title", "Kolvane");
    str("Status", "Active");
    str("IconName", "");
    str("OverlayIconName", "");
    str("AttentionIconName", "");
    str("AttentionMovieName", "");
    str("IconThemePath", "");
    item.registerProperty("WindowId").onInterface(kItemIface).withGetter([] { return int32_t(0); });
    // False tells the host that a click should call Activate instead of just opening the menu.
    item.registerProperty("ItemIsMenu").onInterface(kItemIface).withGetter([] { return false; });
    item.registerProperty("Menu").onInterface(kItemIface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
    item.registerProperty("IconPixmap").onInterface(kItemIface).withGetter([weak] {
      auto im = weak.lock();
      if (!im) return std::vector<Pixmap>{};
      // SetDark may be swapping the vector at this moment; the lock is held until the copy for the
      // wire is complete.
      std::lock_guard<std::mutex> lock(im->mu);
      return ToWire(im->pixmaps);
    });
    item.registerProperty("OverlayIconPixmap").onInterface(kItemIface).withGetter([] { return std::vector<Pixmap>{}; });
    item.registerProperty("AttentionIconPixmap").onInterface(kItemIface).withGetter([] { return std::vector<Pixmap>{}; });
    item.registerProperty("ToolTip").onInterface(kItemIface).withGetter([] {
      return ToolTip(std::string(), std::vector<Pixmap>{}, std::string("Kolvane"), std::string());
    });
    // The pointer's position is ignored. The action is called on the bus thread, so one that
    // blocks would hold up all other bus work.
    item.registerMethod("Activate").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs([weak](int32_t, int32_t) {
      if (auto im = weak.lock(); im && im->actions.open) im->actions.open();
    });
    // A middle click opens the window too; a host that draws no menu of its own asks us for one,
    // and we have none but the D-Bus menu.
    item.registerMethod("SecondaryActivate").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs(
        [weak](int32_t, int32_t) {
          if (auto im = weak.lock(); im && im->actions.open) im->actions.open();
        });
    item.registerMethod("ContextMenu").onInterface(kItemIface).withInputParamNames("x", "y").implementedAs([](int32_t, int32_t) {});
    item.registerMethod("Scroll").onInterface(kItemIface).withInputParamNames("delta", "orientation").implementedAs(
        [](int32_t, const std::string&) {});
    for (const char* s : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
      item.registerSignal(s).onInterface(kItemIface);
    }
    item.registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>("status");
    // Publishes what was registered above, so properties, methods and signals have to be added
    // before this call.
    item.finishRegistration();

    im.menu = sdbus::createObject(conn, kMenuPath);
    auto& menu = *im.menu;
    menu.registerProperty("Version").onInterface(kMenuIface).withGetter([] { return uint32_t(3); });
    menu.registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] { return std::string("ltr"); });
    menu.registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
    menu.registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] { return std::vector<std::string>{}; });
    menu.registerMethod("GetLayout")
        .onInterface(kMenuIface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([weak](int32_t parent, int32_t depth, const std::vector<std::string>& names) {
          // The throw becomes a D-Bus error reply to the host.
          if (!KnownEntry(parent)) throw sdbus::Error("com.canonical.dbusmenu.Error.InvalidId", "没有这个菜单项");
          auto im = weak.lock();
          return std::make_tuple(im ? im->revision : uint32_t(1), Entry(parent, depth, names));
        });
    menu.registerMethod("GetGroupProperties")
        .onInterface(kMenuIface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
          std::vector<sdbus::Struct<int32_t, Props>> out;
          std::vector<int32_t> all = ids;
          // An empty list of ids stands for all entries. Below, unknown ids are passed over so
          // that one stale id does not cost the host the rest of its answer.
          if (all.empty()) all = {0, kMenuOpen, kMenuSeparator, kMenuQuit};
          for (int32_t id : all) {
            if (KnownEntry(id)) out.emplace_back(id, Filter(EntryProps(id), names));
          }
          return out;
        });
    menu.registerMethod("GetProperty")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([](int32_t id, const std::string& name) {
          Props p = EntryProps(id);
          auto it = p.find(name);
          if (!KnownEntry(id) || it == p.end()) throw sdbus::Error("com.canonical.dbusmenu.Error.InvalidId", "没有这个属性");
          return it->second;
        });
    // Shared by Event and EventGroup. Hosts also report such things as hovering and opening, and
    // those are dropped here.
    auto clicked = [weak](int32_t id, const std::string& event) {
      auto im = weak.lock();
      if (!im || event != "clicked") return;
      if (id == kMenuOpen && im->actions.open) im->actions.open();
      // Only queued here: the quit runs on the interface thread after the menu's call returned.
      if (id == kMenuQuit && im->actions.quit) im->actions.quit();
    };
    menu.registerMethod("Event")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([clicked](int32_t id, const std::string& event, const sdbus::Variant&, uint32_t) { clicked(id, event); });
    menu.registerMethod("EventGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([clicked](const std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>& events) {
          std::vector<int32_t> errors;
          // Each event is handled separately: a click on the open entry together with one on id -1
          // still opens the window, and the reply lists -1.
          for (const auto& e : events) {
            if (!KnownEntry(e.get<0>())) {
              errors.push_back(e.get<0>());
              continue;
            }
            clicked(e.get<0>(), e.get<1>());
          }
          return errors;
        });
    // The menu's entries are fixed, so the host's copy of the layout is still good when it is
    // about to be shown.
    menu.registerMethod("AboutToShow")
        .onInterface(kMenuIface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](int32_t) { return false; });
    menu.registerMethod("AboutToShowGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([](const std::vector<int32_t>& ids) {
          std::vector<int32_t> errors;
          for (int32_t id : ids) {
            if (!KnownEntry(id)) errors.push_back(id);
          }
          return std::make_tuple(std::vector<int32_t>{}, errors);
        });
    menu.registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuIface)
        .withParameters<std::vector<sdbus::Struct<int32_t, Props>>, std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>(
            "updatedProps", "removedProps");
    menu.registerSignal("LayoutUpdated").onInterface(kMenuIface).withParameters<uint32_t, int32_t>("revision", "parent");
    menu.registerSignal("ItemActivationRequested").onInterface(kMenuIface).withParameters<int32_t, uint32_t>("id", "timestamp");
    menu.finishRegistration();

    // Comes after both objects are published, since a host may read the icon and the menu as soon
    // as it hears of the item.
    RegisterWithWatcher(conn, service);

    // A tray that restarts (a panel crash, a new session of the desktop shell) forgets its items:
    // register again whenever the watcher's name gets a new owner.
    im.dbus = sdbus::createProxy(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    im.dbus->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([&conn, service](const std::string& name, const std::string&, const std::string& owner) {
          // The signal arrives for every name on the bus. A restart of the watcher gives two of
          // interest: one with an empty new owner as the old one leaves, which is skipped, and one
          // with the new owner's name.
          if (name != kWatcherName || owner.empty()) return;
          try {
            // A failure here is only logged. The subscription stays, so the next new owner brings
            // another attempt.
            RegisterWithWatcher(conn, service);
          } catch (const sdbus::Error& e) {
            base::LogCause("托盘没有放上", BusError(e).message);
          }
        });
    im.dbus->finishRegistration();
  });
  // The set-up may have stopped at any step, so some of the pointers below can still be null;
  // resetting those does nothing.
  if (!st) {
    // Whatever was made is taken down on the bus thread.
    bus->Run([&](sdbus::IConnection& conn) {
      tray->impl_->dbus.reset();
      tray->impl_->menu.reset();
      tray->impl_->item.reset();
      try {
        conn.releaseName(service);
      } catch (const sdbus::Error&) {
      }
    });
    // Without its bus the half-made Tray skips the teardown in its destructor, which has just been
    // done here.
    tray->bus_.reset();
    // A missing watcher is recognised by the D-Bus error name in the message and reported as
    // NotFound. Other failures, a watcher without a host among them, are passed on unchanged.
    if (st.error().message.find("ServiceUnknown") != std::string::npos ||
        st.error().message.find("NameHasNoOwner") != std::string::npos) {
      return base::Fail("桌面没有托盘区（找不到 StatusNotifierWatcher）。", base::ErrorKind::NotFound);
    }
    return tl::unexpected(st.error());
  }
  return tray;
}

Tray::~Tray() {
  if (!bus_) return;
  auto impl = impl_;
  const std::string service = service_;
  bus_->Run([impl, service](sdbus::IConnection& conn) {
    // The watch on the watcher goes first, so that no registration can start while the objects are
    // being removed. The handler also holds a reference to the connection and must not outlive its
    // use here.
    impl->dbus.reset();
    impl->menu.reset();
    impl->item.reset();
    try {
      conn.releaseName(service);
    } catch (const sdbus::Error&) {
    }
  });
}

void Tray::SetDark(bool dark) {
  // Drawing happens before the lock is taken, so a host reading the icon waits only for the swap.
  auto maps = TrayPixmaps(dark);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->pixmaps = std::move(maps);
  }
  auto impl = impl_;
  // Posted after the swap, because hosts answer NewIcon by reading IconPixmap again and would
  // otherwise fetch the old colour.
  bus_->Post([impl](sdbus::IConnection&) {
    // The teardown may have run before this queued work, in which case the item is gone and there
    // is nobody to tell.
    if (impl->item) impl->item->emitSignal("NewIcon").onInterface(kItemIface);
  });
}

}  // namespace desktop
