// The shell over a headless window and a fake workbench, on a private session bus with the fake
// desktop services.
#include "app/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "testing/dbus_session.h"
#include "testing/support.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Records what the shell asks of the workbench, and on which thread.
class FakeDesk : public Desk {
 public:
  explicit FakeDesk(std::thread::id ui) : ui_(ui) {}
  void CloseBrowsers() override { closed++; }
  void SetNotifier(NotifyFn n) override { notify = std::move(n); }
  void SetTaskWake(std::function<void()> w) override { wake = std::move(w); }
  void SetWatching(bool on) override {
    watching = on;
    watchingChanges++;
  }
  void SetDockBadgePainter(BadgeFn p) override { badge = std::move(p); }
  void SettleTasks(base::Time) override {
    if (std::this_thread::get_id() != ui_) offThread = true;
    settles++;
  }
  void SettleForQuit(base::Time) override { quitSettles++; }
  void View(gui::Frame& f) override {
    views++;
    f.Render(f.Column());
  }
  std::thread::id ui_;
  NotifyFn notify;
  std::function<void()> wake;
  BadgeFn badge;
  std::atomic<int> closed{0}, settles{0}, quitSettles{0}, views{0}, watchingChanges{0};
  std::atomic<bool> watching{false}, offThread{false};
};

template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.error();
    auto h = gui::Host::Open(gui::HostOptions{.headless = true, .readSystemPrefs = false, .startHidden = true});
    ASSERT_TRUE(h) << h.error().message;
    host_ = std::move(*h);
    probe_ = sdbus::createSessionBusConnectionWithAddress(session_.address());
  }
  void StartDesktop(const testing_support::FakeDesktopOptions& o = {}) {
    fakes_ = std::make_unique<testing_support::FakeDesktop>(o);
    ASSERT_TRUE(fakes_->ok()) << fakes_->error();
    auto bus = desktop::Bus::Session();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = *bus;
  }
  std::vector<std::string> Items() {
    auto p = sdbus::createProxy(*probe_, "org.kolvane.Fakes", "/org/kolvane/Fakes");
    std::vector<std::string> out;
    p->callMethod("Items").onInterface("org.kolvane.Fakes").storeResultsTo(out);
    return out;
  }
  void MenuClick(const std::string& item, int id) {
    const std::string service = item.substr(0, item.find(' '));
    auto menu = sdbus::createProxy(*probe_, service, "/MenuBar");
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(int32_t(id), std::string("clicked"), sdbus::Variant(std::string()), uint32_t(0));
  }

  testing_support::DbusSession session_;
  std::unique_ptr<testing_support::FakeDesktop> fakes_;
  std::shared_ptr<desktop::Bus> bus_;
  std::unique_ptr<gui::Host> host_;
  std::unique_ptr<sdbus::IConnection> probe_;
};

TEST_F(ShellTest, WindowTrayClockAndQuit) {
  StartDesktop();
  FakeDesk desk(std::this_thread::get_id());
  ShellOptions o;
  o.registerDesktop = false;
  o.nextWake = [](base::Time t) { return base::Time::FromSys(t.ToSys() + 50ms); };
  Shell shell(*host_, desk, bus_, o);
  shell.Start();
  ASSERT_TRUE(shell.HasTray());
  EXPECT_TRUE(host_->WindowShown());
  EXPECT_TRUE(desk.watching);
  ASSERT_TRUE(desk.wake && desk.notify && desk.badge);
  const auto items = Items();
  ASSERT_EQ(items.size(), 1u);

  // The loop runs on this thread below; the checks run from a helper.
  std::atomic<bool> checksDone{false};
  std::string failure;
  std::thread checker([&] {
    auto fail = [&](const char* what) {
      if (failure.empty()) failure = what;
    };
    // A wake with the window open asks for a frame, it settles nothing.
    desk.wake();
    if (desk.settles.load() != 0) fail("settled with the window open");
    if (!Eventually([&] { return desk.views.load() > 0; })) fail("no frame drawn");
    // Closing the window: nobody watches, due work is settled at once.
    host_->Post([&] { host_->CloseWindow(); });
    if (!Eventually([&] { return !host_->WindowShown() && desk.settles.load() >= 1; })) fail("close did not settle");
    if (desk.watching) fail("still watching with the window closed");
    // The clock (every 50 ms here) settles while the window is closed, on the interface thread.
    const int before = desk.settles.load();
    if (!Eventually([&] { return desk.settles.load() >= before + 3; })) fail("the clock did not tick");
    // A wake from a run's thread returns once the interface thread settled.
    const int beforeWake = desk.settles.load();
    desk.wake();
    if (desk.settles.load() <= beforeWake) fail("wake returned before settling");
    // "打开" brings the window back.
    MenuClick(items[0], desktop::kMenuOpen);
    if (!Eventually([&] { return host_->WindowShown() && desk.watching.load(); })) fail("打开 did not open");
    // "退出" ends the loop.
    MenuClick(items[0], desktop::kMenuQuit);
    checksDone = true;
  });
  shell.Run();
  checker.join();
  EXPECT_TRUE(checksDone);
  EXPECT_EQ(failure, "");
  EXPECT_FALSE(desk.offThread);
  EXPECT_EQ(desk.quitSettles.load(), 1);
  EXPECT_EQ(desk.closed.load(), 1);
  EXPECT_FALSE(desk.watching);
  // A run cancelled after the quit may still wake: it returns at once.
  desk.wake();
  std::thread late([&] { desk.wake(); });
  late.join();
}

TEST_F(ShellTest, WithoutATrayClosingTheWindowQuits) {
  testing_support::FakeDesktopOptions o;
  o.watcher = false;
  StartDesktop(o);
  FakeDesk desk(std::this_thread::get_id());
  testing_support::LogCapture logs;
  ShellOptions opts;
  opts.registerDesktop = false;
  Shell shell(*host_, desk, bus_, opts);
  shell.Start();
  EXPECT_FALSE(shell.HasTray());
  bool logged = false;
  for (const auto& l : logs.lines()) logged |= l.rfind("托盘没有放上：", 0) == 0;
  EXPECT_TRUE(logged);
  host_->Post([&] { host_->CloseWindow(); });
  shell.Run();  // returns: the close ended the program
  EXPECT_EQ(desk.closed.load(), 1);
  EXPECT_EQ(desk.quitSettles.load(), 1);
}

TEST_F(ShellTest, NotificationsAndTheBadgeReachTheDesktop) {
  StartDesktop();
  FakeDesk desk(std::this_thread::get_id());
  ShellOptions opts;
  opts.registerDesktop = false;
  Shell shell(*host_, desk, bus_, opts);
  shell.Start();
  desk.notify("Bot 在等你确认", "正文", "hold-1");
  EXPECT_TRUE(desk.badge(5));
  EXPECT_TRUE(desk.badge(-3));
  auto fakes = sdbus::createProxy(*probe_, "org.kolvane.Fakes", "/org/kolvane/Fakes");
  using Note = sdbus::Struct<uint32_t, uint32_t, std::string, std::string, std::string, std::string>;
  using BadgeRec = sdbus::Struct<std::string, int64_t, bool>;
  std::vector<Note> notes;
  std::vector<BadgeRec> badges;
  ASSERT_TRUE(Eventually([&] {
    notes.clear();
    badges.clear();
    fakes->callMethod("Notifications").onInterface("org.kolvane.Fakes").storeResultsTo(notes);
    fakes->callMethod("Badges").onInterface("org.kolvane.Fakes").storeResultsTo(badges);
    return notes.size() == 1 && badges.size() == 2;
  }));
  EXPECT_EQ(notes[0].get<4>(), "Bot 在等你确认");
  EXPECT_EQ(notes[0].get<5>(), "正文");
  EXPECT_EQ(badges[0].get<1>(), 5);
  EXPECT_EQ(badges[1].get<1>(), 0);
  EXPECT_FALSE(badges[1].get<2>());
  shell.RequestQuit();
  shell.Run();
  // The count is taken off the launcher as the program ends.
  ASSERT_TRUE(Eventually([&] {
    badges.clear();
    fakes->callMethod("Badges").onInterface("org.kolvane.Fakes").storeResultsTo(badges);
    return badges.size() == 3;
  }));
  EXPECT_EQ(badges[2].get<1>(), 0);
}

// The program's start: the tray and the badge wait until the loop has drawn the window; until
// then the badge's total is not taken (it is offered again), then both reach the desktop.
TEST_F(ShellTest, TheTrayAndTheBadgeCanComeAfterTheFirstFrames) {
  StartDesktop();
  FakeDesk desk(std::this_thread::get_id());
  ShellOptions opts;
  opts.registerDesktop = false;
  opts.desktopAfterFirstFrame = true;
  Shell shell(*host_, desk, bus_, opts);
  shell.Start();
  EXPECT_FALSE(shell.HasTray());
  EXPECT_TRUE(Items().empty());
  ASSERT_TRUE(desk.badge);
  EXPECT_FALSE(desk.badge(4));
  host_->RunFor(std::chrono::milliseconds(100), [&](gui::Frame& f) { desk.View(f); });
  EXPECT_GT(desk.views.load(), 0);
  EXPECT_TRUE(shell.HasTray());
  EXPECT_EQ(Items().size(), 1u);
  EXPECT_TRUE(desk.badge(4));
  auto fakes = sdbus::createProxy(*probe_, "org.kolvane.Fakes", "/org/kolvane/Fakes");
  using BadgeRec = sdbus::Struct<std::string, int64_t, bool>;
  std::vector<BadgeRec> badges;
  ASSERT_TRUE(Eventually([&] {
    badges.clear();
    fakes->callMethod("Badges").onInterface("org.kolvane.Fakes").storeResultsTo(badges);
    return badges.size() == 1;
  }));
  EXPECT_EQ(badges[0].get<1>(), 4);
  shell.RequestQuit();
  shell.Run();
}

}  // namespace
}  // namespace app
