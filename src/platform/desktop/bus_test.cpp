// The D-Bus pieces against the fake desktop services on a private session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <sdbus-c++/sdbus-c++.h>

#include "desktop/appearance.h"
#include "desktop/badge.h"
#include "desktop/bus.h"
#include "desktop/notify.h"
#include "desktop/tray.h"
#include "testing/dbus_session.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testing_support::DbusSession;
using testing_support::FakeDesktop;
using testing_support::FakeDesktopOptions;

using Props = std::map<std::string, sdbus::Variant>;
using MenuItem = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;
using Note = sdbus::Struct<uint32_t, uint32_t, std::string, std::string, std::string, std::string>;
using BadgeRec = sdbus::Struct<std::string, int64_t, bool>;

// Waits until pred holds (polling), at most a few seconds.
template <class F>
bool Eventually(F pred) {
  // 300 rounds of 10 ms make about three seconds, and the return below checks once more after the
  // last sleep.
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Holds a private bus, the fake services on it, the Bus under test and a second connection acting
// as the other side. Members are destroyed in reverse order, so the proxy goes before its
// connection and the session goes last.
class DesktopBus : public ::testing::Test {
 protected:
  // The options let a test leave out a service or preset the portal's settings. The fakes are up
  // before the Bus connects, so code under test finds them from its first call.
  void Start(const FakeDesktopOptions& o = {}) {
    ASSERT_TRUE(session_.ok()) << session_.error();
    fakes_ = std::make_unique<FakeDesktop>(o);
    ASSERT_TRUE(fakes_->ok()) << fakes_->error();
    auto bus = Bus::Session();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = *bus;
    // The test's own connection plays the tray host and reads the fakes back.
    probe_ = sdbus::createSessionBusConnectionWithAddress(session_.address());
    fakesProxy_ = sdbus::createProxy(*probe_, "org.kolvane.Fakes", "/org/kolvane/Fakes");
  }
  template <class T>
  T Call(const char* method) {
    // T has to match the D-Bus signature of the method's reply, which is why the struct aliases
    // above list their fields in wire order.
    T out;
    fakesProxy_->callMethod(method).onInterface("org.kolvane.Fakes").storeResultsTo(out);
    return out;
  }

  DbusSession session_;
  std::unique_ptr<FakeDesktop> fakes_;
  std::shared_ptr<Bus> bus_;
  std::unique_ptr<sdbus::IConnection> probe_;
  std::unique_ptr<sdbus::IProxy> fakesProxy_;
};

// Walks through what a panel does with a tray item: finds it at the watcher, reads its properties,
// fetches the menu, clicks, and finally sees it leave the bus.
TEST_F(DesktopBus, TrayRegistersItsItemAndServesTheMenu) {
  Start();
  // Atomic because the handlers run on the bus thread while the test thread reads the counters.
  std::atomic<int> opened{0}, quits{0};
  auto tray = Tray::Install(bus_, {[&] { ++opened; }, [&] { ++quits; }}, false);
  ASSERT_TRUE(tray) << tray.error().message;
  const auto items = Call<std::vector<std::string>>("Items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (*tray)->serviceName() + " /StatusNotifierItem");

  auto item = sdbus::createProxy(*probe_, (*tray)->serviceName(), "/StatusNotifierItem");
  const char* iface = "org.kde.StatusNotifierItem";
  EXPECT_EQ(item->getProperty("Id").onInterface(iface).get<std::string>(), "kolvane");
  // False tells the panel that a left click should call Activate instead of opening the menu.
  EXPECT_EQ(item->getProperty("ItemIsMenu").onInterface(iface).get<bool>(), false);
  const auto tip = item->getProperty("ToolTip").onInterface(iface).get<
      sdbus::Struct<std::string, std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>, std::string, std::string>>();
  EXPECT_EQ(tip.get<2>(), "Kolvane");
  const auto pixmaps =
      item->getProperty("IconPixmap").onInterface(iface).get<std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>>();
  ASSERT_FALSE(pixmaps.empty());
  EXPECT_EQ(pixmaps[0].get<0>(), 32);
  // Four bytes a pixel, so a 32 by 32 icon takes 4096 bytes.
  EXPECT_EQ(pixmaps[0].get<2>().size(), 32u * 32u * 4u);
  const auto menuPath = item->getProperty("Menu").onInterface(iface).get<sdbus::ObjectPath>();
  EXPECT_EQ(std::string(menuPath), "/MenuBar");

  // The host reads the menu the way panels do.
  auto menu = sdbus::createProxy(*probe_, (*tray)->serviceName(), menuPath);
  uint32_t revision = 0;
  MenuItem root;
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list asks for all
  // properties.
  menu->callMethod("GetLayout")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(int32_t(0), int32_t(-1), std::vector<std::string>{})
      .storeResultsTo(revision, root);
  const auto& children = root.get<2>();
  ASSERT_EQ(children.size(), 3u);
  std::vector<std::string> seen;
  // Each child is a variant holding the same struct as the root. Separators carry a type instead
  // of a label; the dash in front keeps the two kinds apart in the compared list.
  for (const auto& c : children) {
    const auto entry = c.get<MenuItem>();
    const Props& p = entry.get<1>();
    if (auto it = p.find("type"); it != p.end()) {
      seen.push_back("—" + it->second.get<std::string>());
    } else {
      seen.push_back(p.at("label").get<std::string>());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"打开", "—separator", "退出"}));
  // An unknown item number has to come back as a D-Bus error, not as an empty layout.
  EXPECT_THROW(menu->callMethod("GetLayout")
                   .onInterface("com.canonical.dbusmenu")
                   .withArguments(int32_t(99), int32_t(-1), std::vector<std::string>{}),
               sdbus::Error);

  // Left click opens; "打开" opens; "退出" quits.
  item->callMethod("Activate").onInterface(iface).withArguments(int32_t(5), int32_t(5));
  // The call above waits for its reply, so the counter can be read at once, without polling.
  EXPECT_EQ(opened.load(), 1);
  auto click = [&](int id) {
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(int32_t(id), std::string("clicked"), sdbus::Variant(std::string()), uint32_t(0));
  };
  click(kMenuOpen);
  EXPECT_EQ(opened.load(), 2);
  EXPECT_EQ(quits.load(), 0);
  click(kMenuQuit);
  EXPECT_EQ(quits.load(), 1);
  // A hover over the quit entry must change nothing, so quits stays at 1.
  menu->callMethod("Event")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(int32_t(kMenuQuit), std::string("hovered"), sdbus::Variant(std::string()), uint32_t(0));
  EXPECT_EQ(quits.load(), 1);

  // Taken down with its object: the name is gone from the bus.
  const std::string name = (*tray)->serviceName();
  // The arrow reaches the pointer inside the result, so this destroys the tray itself. Its name
  // was copied first because it is still needed for the question to the bus.
  tray->reset();
  auto dbus = sdbus::createProxy(*probe_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  // Starts as true so that the check below passes only if the reply really says false.
  bool has = true;
  dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(has);
  EXPECT_FALSE(has);
}

// Covers two separate reasons to refuse: no watcher at all, which must give NotFound, and a
// watcher with no host to display items, where only the failure itself is checked.
TEST_F(DesktopBus, TrayFailsWithoutAWatcherOrWithoutAHost) {
  {
    FakeDesktopOptions o;
    o.watcher = false;
    Start(o);
    auto tray = Tray::Install(bus_, {}, false);
    ASSERT_FALSE(tray);
    EXPECT_TRUE(tray.error().Is(base::ErrorKind::NotFound)) << tray.error().message;
  }
  // Released first because a plain assignment would build the new fakes while the old ones were
  // still running on the same bus.
  fakes_.reset();
  FakeDesktopOptions o;
  o.trayHost = false;
  fakes_ = std::make_unique<FakeDesktop>(o);
  ASSERT_TRUE(fakes_->ok());
  auto tray = Tray::Install(bus_, {}, false);
  EXPECT_FALSE(tray);
}

// Needs no Start, since the pixmaps are computed from the flag alone.
TEST_F(DesktopBus, TrayPixmapFollowsTheAppearance) {
  const auto light = TrayPixmaps(false), dark = TrayPixmaps(true);
  ASSERT_EQ(light.size(), dark.size());
  // ARGB: the same coverage, black on a light desktop and white on a dark one.
  size_t opaque = 0;
  // Steps pixel by pixel with alpha in the first byte and red in the second. Where alpha is 0 the
  // colour cannot be seen and is not compared.
  for (size_t i = 0; i < light[0].argb.size(); i += 4) {
    EXPECT_EQ(light[0].argb[i], dark[0].argb[i]);
    if (light[0].argb[i] != 0) {
      ++opaque;
      EXPECT_EQ(light[0].argb[i + 1], 0);
      EXPECT_EQ(dark[0].argb[i + 1], 255);
    }
  }
  // Keeps an entirely transparent icon from passing, as the colour checks in the loop would then
  // never run.
  EXPECT_GT(opaque, 200u);
}

TEST_F(DesktopBus, NotificationsReplaceTheOneOfTheSameIdentifier) {
  Start();
  Notifier n(bus_, "Kolvane", "kolvane");
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  // Called from the bus thread, so the count is changed under the mutex and the waiting test is
  // notified.
  auto finished = [&](base::Status st) {
    EXPECT_TRUE(st) << st.error().message;
    std::lock_guard<std::mutex> l(mu);
    ++done;
    cv.notify_all();
  };
  // done is never reset, so a later wait passes the running total: 3 for the first batch, then 4.
  auto waitFor = [&](int k) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 5s, [&] { return done >= k; });
  };
  // The three calls go out back to back, so the second may be made before the daemon's number for
  // the first is known; it must replace the first all the same.
  n.Show("Bot 需要你确认", "第一条 <b>&", "hold-1", finished);
  n.Show("Bot 需要你确认", "第二条", "hold-1", finished);
  n.Show("另一个", "正文", "hold-2", finished);
  ASSERT_TRUE(waitFor(3));
  auto notes = Call<std::vector<Note>>("Notifications");
  ASSERT_EQ(notes.size(), 3u);
  // In each record, field 0 is the number the daemon gave and field 1 the number it was asked to
  // replace, with 0 meaning a new notification.
  EXPECT_EQ(notes[0].get<1>(), 0u);
  EXPECT_EQ(notes[0].get<2>(), "Kolvane");
  EXPECT_EQ(notes[0].get<4>(), "Bot 需要你确认");
  EXPECT_EQ(notes[0].get<5>(), "第一条 <b>&");  // this daemon shows plain bodies: no escaping
  EXPECT_EQ(notes[1].get<1>(), notes[0].get<0>());  // replaces the first
  EXPECT_EQ(notes[2].get<1>(), 0u);
  EXPECT_NE(notes[2].get<0>(), notes[0].get<0>());

  // Once the daemon closed it, the identifier starts a new notification.
  fakesProxy_->callMethod("Close").onInterface("org.kolvane.Fakes").withArguments(notes[0].get<0>());
  // The notifier learns of the closing through a signal and shows no state to poll, so the test
  // simply allows it time to arrive.
  std::this_thread::sleep_for(100ms);
  n.Show("Bot 需要你确认", "第三条", "hold-1", finished);
  ASSERT_TRUE(waitFor(4));
  notes = Call<std::vector<Note>>("Notifications");
  ASSERT_EQ(notes.size(), 4u);
  // A 0 shows that the closed number was forgotten, although the identifier is the same as before.
  EXPECT_EQ(notes[3].get<1>(), 0u);
}

TEST_F(DesktopBus, NotificationWithoutADaemonReportsTheFailure) {
  FakeDesktopOptions o;
  o.notifications = false;
  Start(o);
  Notifier n(bus_, "Kolvane", "kolvane");
  std::mutex mu;
  std::condition_variable cv;
  // Empty means the callback has not run yet, which a bare status could not tell apart from a
  // result.
  std::optional<base::Status> got;
  n.Show("t", "b", "x", [&](base::Status st) {
    std::lock_guard<std::mutex> l(mu);
    got = std::move(st);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return got.has_value(); }));
  EXPECT_FALSE(*got);
}

// Show(7), Show(0) and Show(-3) must give the records 7 visible, 0 hidden and 0 hidden. The last
// two are equal after clamping but still send a signal each, so three records are expected.
TEST_F(DesktopBus, BadgeSignalCarriesTheCountAndHidesAtZero) {
  Start();
  auto badge = LauncherBadge::Create(bus_, "kolvane.desktop");
  ASSERT_TRUE(badge) << badge.error().message;
  (*badge)->Show(7);
  (*badge)->Show(0);
  (*badge)->Show(-3);
  ASSERT_TRUE(Eventually([&] { return Call<std::vector<BadgeRec>>("Badges").size() >= 3; }));
  const auto got = Call<std::vector<BadgeRec>>("Badges");
  EXPECT_EQ(got[0].get<0>(), "application://kolvane.desktop");
  EXPECT_EQ(got[0].get<1>(), 7);
  EXPECT_TRUE(got[0].get<2>());
  EXPECT_EQ(got[1].get<1>(), 0);
  EXPECT_FALSE(got[1].get<2>());
  EXPECT_EQ(got[2].get<1>(), 0);
  EXPECT_FALSE(got[2].get<2>());
  // A dock that comes later asks for the state.
  auto entry = sdbus::createProxy(*probe_, bus_->uniqueName(), "/com/kolvane/LauncherEntry");
  std::string uri;
  Props props;
  // Query answers from the stored count, which the last Show(-3) left at 0. The badge claims no
  // name of its own, so the proxy addresses the bus's unique name.
  entry->callMethod("Query").onInterface("com.canonical.Unity.LauncherEntry").storeResultsTo(uri, props);
  EXPECT_EQ(props.at("count").get<int64_t>(), 0);
}

// Feeds maps straight into the rules without a bus. Each case lists its settings and then the
// expected dark and reduceMotion, in that order.
TEST(Appearance, RulesPreferThePortalsOwnKeys) {
  struct Case {
    SettingMap in;
    Appearance want;
  };
  // The trailing space belongs to the map key, which joins namespace and key with one space.
  const std::string a = "org.freedesktop.appearance ", g = "org.gnome.desktop.interface ";
  // Besides plain answers, the cases cover a portal value that overrides GNOME, a portal value of
  // 0 that defers to it, and a GNOME "default" that leaves the decision to the theme's name.
  const Case cases[] = {
      {{}, {false, false}},
      {{{a + "color-scheme", uint32_t(1)}}, {true, false}},
      {{{a + "color-scheme", uint32_t(2)}, {g + "color-scheme", std::string("prefer-dark")}}, {false, false}},
      {{{a + "color-scheme", uint32_t(0)}, {g + "color-scheme", std::string("prefer-dark")}}, {true, false}},
      {{{g + "color-scheme", std::string("default")}, {g + "gtk-theme", std::string("Adwaita-dark")}}, {true, false}},
      {{{g + "gtk-theme", std::string("Adwaita")}}, {false, false}},
      {{{a + "reduced-motion", uint32_t(1)}, {g + "enable-animations", true}}, {false, true}},
      {{{a + "reduced-motion", uint32_t(0)}, {g + "enable-animations", false}}, {false, true}},
      {{{g + "enable-animations", true}}, {false, false}},
  };
  for (const auto& c : cases) {
    const Appearance got = AppearanceFrom(c.in);
    EXPECT_EQ(got.dark, c.want.dark);
    EXPECT_EQ(got.reduceMotion, c.want.reduceMotion);
  }
}

TEST_F(DesktopBus, AppearanceIsReadAndFollowed) {
  FakeDesktopOptions o;
  o.settings = {"org.freedesktop.appearance/color-scheme=u:1", "org.gnome.desktop.interface/enable-animations=b:true"};
  Start(o);
  std::mutex mu;
  // Filled on the bus thread and read here, hence the mutex. Both are declared before the watch,
  // so they outlive it and its callback.
  std::vector<Appearance> seen;
  auto watch = AppearanceWatch::Start(bus_, [&](Appearance a) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(a);
  });
  // The dark value comes from the first reads, which Start does not wait for, so the test has to
  // poll.
  ASSERT_TRUE(Eventually([&] { return watch->Current().dark; }));
  EXPECT_FALSE(watch->Current().reduceMotion);
  fakesProxy_->callMethod("SetSetting")
      .onInterface("org.kolvane.Fakes")
      .withArguments(std::string("org.gnome.desktop.interface"), std::string("enable-animations"), sdbus::Variant(false));
  ASSERT_TRUE(Eventually([&] { return watch->Current().reduceMotion; }));
  fakesProxy_->callMethod("SetSetting")
      .onInterface("org.kolvane.Fakes")
      .withArguments(std::string("org.freedesktop.appearance"), std::string("color-scheme"), sdbus::Variant(uint32_t(2)));
  ASSERT_TRUE(Eventually([&] { return !watch->Current().dark; }));
  std::lock_guard<std::mutex> l(mu);
  // Three results were reported: dark, then dark with reduced motion, then light with reduced
  // motion. The initial enable-animations value of true changes nothing and so adds no entry.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), (Appearance{false, true}));
}

TEST_F(DesktopBus, AppearanceWithoutAPortalStaysAtTheDefaults) {
  FakeDesktopOptions o;
  o.portal = false;
  Start(o);
  std::atomic<int> calls{0};
  auto watch = AppearanceWatch::Start(bus_, [&](Appearance) { ++calls; });
  // Every Read fails at once on a bus without the portal; give the answers time to come back.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(watch->Current(), Appearance{});
  // A failed read returns before Set, so the callback must never run. Polling cannot prove that
  // something does not happen, which is why the wait above is a fixed one.
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace desktop
