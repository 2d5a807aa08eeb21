// The real program, started as a user would: under a private X server with a reparenting window
// manager (openbox) and a private session bus with a tray watcher and a notification daemon, in a
// temporary home with its own XDG folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "app/e2e_x11.h"
#include "desktop/entry.h"
#include "desktop/tray.h"
#include "gui/images.h"
#include "gui/place.h"
#include "store/bots.h"
#include "store/chat.h"
#include "store/providers.h"
#include "store/load.h"
#include "store/seed.h"
#include "testing/dbus_session.h"
#include "testing/fake_provider.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "testing/xvfb.h"

namespace app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::ScopedEnv;

template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 20s, std::chrono::milliseconds step = 50ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// The program is built beside this test program.
fs::path Binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "kolvane"; }

// A started program: its exit status once it ended.
class Program {
 public:
  Program(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv = {Binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = testing_support::SpawnTiedToTest(argv, -1, fd, fd);
    close(fd);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once it ended within the limit (-1: a signal ended it).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    Eventually(
        [&] {
          if (status_) return true;
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return status_.has_value();
        },
        limit);
    return status_;
  }
  bool Running() { return !Wait(0ms).has_value(); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Program2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Binary())) << Binary();
    ASSERT_TRUE(display_.ok()) << display_.error();
    ASSERT_TRUE(session_.ok()) << session_.error();
    for (const char* d : {"home", "run", "data", "state", "config"}) fs::create_directories(tmp_ / d);
    chmod((tmp_ / "run").c_str(), 0700);
    env_.emplace_back("HOME", (tmp_ / "home").c_str());
    env_.emplace_back("XDG_RUNTIME_DIR", (tmp_ / "run").c_str());
    env_.emplace_back("XDG_DATA_HOME", (tmp_ / "data").c_str());
    env_.emplace_back("XDG_STATE_HOME", (tmp_ / "state").c_str());
    env_.emplace_back("XDG_CONFIG_HOME", (tmp_ / "config").c_str());
    env_.emplace_back("XDG_CURRENT_DESKTOP", nullptr);
    env_.emplace_back("KOLVANE_HOME", (tmp_ / "kolvane").c_str());
    env_.emplace_back("KOLVANE_SKIP_DOCK_BUNDLE", nullptr);
    fakes_ = std::make_unique<testing_support::FakeDesktop>();
    ASSERT_TRUE(fakes_->ok()) << fakes_->error();
    testing_support::HelperOptions wm;
    wm.argv = {"openbox", "--sm-disable"};
    wm_ = testing_support::Helper(wm);
    ASSERT_TRUE(wm_.ok()) << "openbox could not be started (is the openbox package installed?): " << wm_.error();
    XView x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(Eventually([&] { return x.WindowManagerRunning(); })) << "openbox did not come up";
    probe_ = sdbus::createSessionBusConnectionWithAddress(session_.address());
    fakesProxy_ = sdbus::createProxy(*probe_, "org.kolvane.Fakes", "/org/kolvane/Fakes");
  }
  void TearDown() override {
    if (HasFailure() && fs::exists(log())) std::cerr << "program's log:\n" << testing_support::ReadFile(log());
  }
  fs::path log() const { return tmp_ / "kolvane.log"; }
  template <class T>
  T Fake(const char* method) {
    T out;
    fakesProxy_->callMethod(method).onInterface("org.kolvane.Fakes").storeResultsTo(out);
    return out;
  }
  // The bus name of the tray item of the program with this process id, once it registered ("" when
  // it did not).
  std::string TrayOf(pid_t pid) {
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
    const bool there = Eventually([&] {
      for (const auto& item : Fake<std::vector<std::string>>("Items")) {
        if (item.rfind(service + " ", 0) == 0) return true;
      }
      return false;
    });
    return there ? service : std::string();
  }
  void ClickMenu(const std::string& tray, int32_t id) {
    auto menu = sdbus::createProxy(*probe_, tray, "/MenuBar");
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::string()), uint32_t(0));
  }
  void LeftClick(const std::string& tray) {
    auto item = sdbus::createProxy(*probe_, tray, "/StatusNotifierItem");
    item->callMethod("Activate").onInterface("org.kde.StatusNotifierItem").withArguments(int32_t(0), int32_t(0));
  }

  testing_support::VirtualDisplay display_;
  testing_support::DbusSession session_;
  testing_support::TempDir tmp_;
  std::deque<ScopedEnv> env_;
  std::unique_ptr<testing_support::FakeDesktop> fakes_;
  testing_support::Helper wm_;
  std::unique_ptr<sdbus::IConnection> probe_;
  std::unique_ptr<sdbus::IProxy> fakesProxy_;
};

using Props = std::map<std::string, sdbus::Variant>;
using MenuItem = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;

TEST_F(Program2E, WindowTraySecondStartLinkAndQuit) {
  XView x;
  ASSERT_TRUE(x.ok());
  Program first({}, log());
  XView::Window w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = x.Find()) != 0 && x.Mapped(w); })) << "no window";
  EXPECT_EQ(x.Size(w), std::make_pair(1120, 740));
  EXPECT_EQ(x.MinSize(w), std::make_pair(880, 560));

  // The tray item and its menu.
  std::vector<std::string> items;
  ASSERT_TRUE(Eventually([&] { return !(items = Fake<std::vector<std::string>>("Items")).empty(); }));
  ASSERT_EQ(items.size(), 1u);
  const std::string service = items[0].substr(0, items[0].find(' '));
  auto menu = sdbus::createProxy(*probe_, service, "/MenuBar");
  uint32_t revision = 0;
  MenuItem root;
  menu->callMethod("GetLayout")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(int32_t(0), int32_t(-1), std::vector<std::string>{"label", "type"})
      .storeResultsTo(revision, root);
  std::vector<std::string> labels;
  for (const auto& c : root.get<2>()) {
    const Props p = c.get<MenuItem>().get<1>();
    if (p.count("label") != 0) labels.push_back(p.at("label").get<std::string>());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"打开", "退出"}));

  // A second start hands over and ends; one program runs on.
  Program second({}, log());
  EXPECT_EQ(second.Wait(20s), std::optional<int>(0));
  EXPECT_TRUE(first.Running());

  // Closed, the window is gone from the screen while the program runs on with its tray.
  x.Close(w);
  ASSERT_TRUE(Eventually([&] { return !x.Mapped(w); }));
  EXPECT_TRUE(first.Running());
  // The desktop entry was written and the scheme handed to it; a link brings the window back.
  ASSERT_TRUE(Eventually([&] {
    return testing_support::ReadFile(tmp_ / "config/mimeapps.list").find("x-scheme-handler/kolvane=kolvane.desktop") !=
           std::string::npos;
  }));
  EXPECT_NE(testing_support::ReadFile(tmp_ / "data/applications/kolvane.desktop").find("MimeType=x-scheme-handler/kolvane;"),
            std::string::npos);
  const fs::path xdgOpen = desktop::FindProgram("xdg-open");
  ASSERT_FALSE(xdgOpen.empty());
  const pid_t opener = testing_support::SpawnTiedToTest({xdgOpen.string(), "kolvane://x?y=1"}, -1, -1, -1);
  int st = -1;
  ASSERT_EQ(waitpid(opener, &st, 0), opener);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_TRUE(Eventually([&] { return x.Mapped(w); })) << "the link did not raise the window";
  EXPECT_EQ(x.Find(), w);  // the same window, no second program
  EXPECT_TRUE(first.Running());

  // "退出" ends the program with status 0.
  menu->callMethod("Event")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(int32_t(3), std::string("clicked"), sdbus::Variant(std::string()), uint32_t(0));
  EXPECT_EQ(first.Wait(20s), std::optional<int>(0));
  // It remembered where its window was.
  EXPECT_TRUE(fs::exists(tmp_ / "state/kolvane/window.json"));
}

TEST_F(Program2E, StartsLeaveTheWindowWhereItWasAndAFrameOffTheScreenComesBack) {
  XView x;
  ASSERT_TRUE(x.ok());
  // One start: where the window manager framed the window (or where `then` left it); the tray's
  // "退出" ends it, and the program keeps the window's place on its way out.
  const auto start = [&](XView::Box* frame, const std::function<XView::Box(XView::Window)>& then) {
    Program p({}, log());
    XView::Window w = 0;
    ASSERT_TRUE(Eventually([&] { return (w = x.Find()) != 0 && x.Mapped(w); })) << "no window";
    // Framed with a title bar (what the client area's origin and the frame's differ by).
    ASSERT_TRUE(Eventually([&] { return (*frame = x.Frame(w)).height > x.Size(w).second; }));
    if (then) *frame = then(w);
    const std::string tray = TrayOf(p.pid());
    ASSERT_FALSE(tray.empty());
    ClickMenu(tray, desktop::kMenuQuit);
    ASSERT_EQ(p.Wait(20s), std::optional<int>(0));
  };
  // The user moves the window at the first start and closes it (the program goes on in the tray),
  // and starts twice more, quitting with the window open.
  std::vector<XView::Box> frames(3);
  ASSERT_NO_FATAL_FAILURE(start(&frames[0], [&](XView::Window w) {
    x.Move(w, 100, 60);
    EXPECT_TRUE(Eventually([&] {
      const XView::Box f = x.Frame(w);
      return f.x == 100 && f.y == 60;
    })) << "the window manager did not move the window";
    const XView::Box moved = x.Frame(w);
    x.Close(w);
    EXPECT_TRUE(Eventually([&] { return !x.Mapped(w); }));
    return moved;
  }));
  ASSERT_NO_FATAL_FAILURE(start(&frames[1], nullptr));
  ASSERT_NO_FATAL_FAILURE(start(&frames[2], nullptr));
  EXPECT_EQ(frames[1], frames[0]);
  EXPECT_EQ(frames[2], frames[0]);

  // Left lower than this screen allows (a larger screen before): the whole frame comes back on.
  const fs::path file = tmp_ / "state/kolvane/window.json";
  auto place = gui::ReadWindowPlace(file);
  ASSERT_TRUE(place);
  place->y = 1024 - 100;
  ASSERT_TRUE(gui::SaveWindowPlace(file, *place));
  XView::Box f;
  ASSERT_NO_FATAL_FAILURE(start(&f, nullptr));
  EXPECT_GE(f.y, 0);
  EXPECT_LE(f.y + f.height, 1024) << "the frame hangs off the bottom";
  EXPECT_EQ(f.x, frames[0].x);
  EXPECT_EQ(f.height, frames[0].height);
}

// Where tests keep screenshots for people to look at.
fs::path ShotDir() {
  if (const char* keep = std::getenv("KOLVANE_KEEP_SCREENSHOTS")) return keep;
  if (const char* build = std::getenv("KOLVANE_BUILD_DIR")) return fs::path(build) / "screenshots";
  return fs::temp_directory_path() / "kolvane-screenshots";
}

// The share of a screenshot's pixels that are black.
double BlackShare(const XView::Shot& s) {
  size_t black = 0;
  for (size_t i = 0; i + 3 < s.rgba.size(); i += 4) black += s.rgba[i] == 0 && s.rgba[i + 1] == 0 && s.rgba[i + 2] == 0;
  return s.rgba.empty() ? 1.0 : double(black) / double(s.rgba.size() / 4);
}

TEST_F(Program2E, TheWindowShowsItsBackgroundTheMomentItMaps) {
  XView x;
  ASSERT_TRUE(x.ok());
  Program p({}, log());
  // Looked at as soon as the X server shows it, before the program had time for another frame.
  const auto shotAsItMaps = [&](XView::Window w) {
    EXPECT_TRUE(Eventually([&] { return x.Mapped(w); }, 20s, 1ms)) << "not shown";
    return x.Capture(w);
  };
  XView::Window w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = x.Find()) != 0; }, 20s, 5ms)) << "no window";
  const XView::Shot atStart = shotAsItMaps(w);
  const std::string tray = TrayOf(p.pid());
  ASSERT_FALSE(tray.empty());
  x.Close(w);
  ASSERT_TRUE(Eventually([&] { return !x.Mapped(w); }));
  LeftClick(tray);
  const XView::Shot shownAgain = shotAsItMaps(w);

  std::error_code ec;
  fs::create_directories(ShotDir(), ec);
  for (const auto& [name, shot] : {std::pair{"window-as-it-maps.png", &atStart}, std::pair{"window-shown-again.png", &shownAgain}}) {
    ASSERT_FALSE(shot->rgba.empty()) << name;
    EXPECT_LT(BlackShare(*shot), 0.5) << name << ": black where the theme's background should be";
    if (auto png = gui::EncodePng(gui::Image{shot->width, shot->height, shot->rgba})) {
      testing_support::WriteFile(ShotDir() / name, *png);
    }
  }
  ClickMenu(tray, desktop::kMenuQuit);
  EXPECT_EQ(p.Wait(20s), std::optional<int>(0));
}

TEST_F(Program2E, AFolderThatCannotBePreparedEndsWithStatusOneBeforeAnyWindow) {
  testing_support::WriteFile(tmp_ / "kolvane", "a file where the data folder should be");
  XView x;
  ASSERT_TRUE(x.ok());
  Program p({}, log());
  EXPECT_EQ(p.Wait(30s), std::optional<int>(1));
  EXPECT_FALSE(x.AnyWindowCreated());
}

TEST_F(Program2E, ASingleInstanceClaimThatCannotBeMadeEndsWithStatusOneBeforeAnyWindow) {
  // A socket path longer than a Unix socket address holds, and a runtime folder of another user.
  const fs::path deep = tmp_ / std::string(120, 'r');
  fs::create_directories(deep);
  chmod(deep.c_str(), 0700);
  fs::create_directories(tmp_ / "foreign" / "kolvane");
  chmod((tmp_ / "foreign").c_str(), 0700);
  const bool canChown = chown((tmp_ / "foreign" / "kolvane").c_str(), 65534, 65534) == 0;
  std::vector<fs::path> runtimes = {deep};
  if (canChown) runtimes.push_back(tmp_ / "foreign");
  XView x;
  ASSERT_TRUE(x.ok());
  for (const fs::path& run : runtimes) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
    Program p({}, log());
    EXPECT_EQ(p.Wait(30s), std::optional<int>(1)) << run;
    EXPECT_FALSE(x.AnyWindowCreated()) << run;
  }
  EXPECT_NE(testing_support::ReadFile(log()).find("没能确认只有一个 Kolvane 在运行，所以没有启动："), std::string::npos);
}

TEST_F(Program2E, TheLauncherBadgeCarriesTheUnreadCount) {
  // The sample folder with every chat unread.
  const fs::path root = tmp_ / "kolvane";
  ASSERT_TRUE(store::Seed(root));
  auto loaded = store::Load(root);
  ASSERT_TRUE(loaded) << loaded.error().message;
  for (const auto& t : loaded->Threads) {
    for (const auto& c : t.Chats) ASSERT_TRUE(store::SetChatRead(root, t.ID, c.ID, 0));
  }
  Program p({}, log());
  using BadgeRec = sdbus::Struct<std::string, int64_t, bool>;
  std::vector<BadgeRec> got;
  ASSERT_TRUE(Eventually([&] {
    got = Fake<std::vector<BadgeRec>>("Badges");
    return !got.empty();
  }));
  EXPECT_EQ(got.back().get<0>(), "application://kolvane.desktop");
  EXPECT_GT(got.back().get<1>(), 0);
  EXPECT_TRUE(got.back().get<2>());
}

// Local "YYYY-MM-DD", "HH:MM" and "YYYY-MM-DDTHH:MM:SS" of a time.
std::string Local(std::chrono::system_clock::time_point tp, const char* format) {
  const time_t t = std::chrono::system_clock::to_time_t(tp);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Every transcript line of the conversation's chats, as text.
std::string Transcripts(const fs::path& threadDir) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(threadDir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "transcript.jsonl") all += testing_support::ReadFile(it->path());
  }
  return all;
}

TEST_F(Program2E, WithTheWindowClosedATaskDueAtTheNextMinuteFires) {
  namespace ts = testing_support;
  ts::FakeProvider provider;
  provider.SetDefault("/chat/completions",
                      ts::FakeReply::SSE({ts::FakeProvider::Delta("晨报办好了"), "data: [DONE]\n\n"}));
  const fs::path root = tmp_ / "kolvane";
  ts::MakeStandardFolder(root);
  ASSERT_TRUE(store::InsertProvider(root, "pa", "供应商pa", provider.BaseURL(), "byok"));
  ASSERT_TRUE(store::SetProviderKey(root, "pa", "sk-pa"));
  ASSERT_TRUE(store::AddProviderModelWithWindow(root, "pa", "model-a", "model-a", {"chat"}, "128K", 0));
  // Due at the next whole minute (the one after, when this one is about to strike).
  auto now = std::chrono::system_clock::now();
  auto due = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
  if (due - now < 10s) due += std::chrono::minutes(1);
  auto bot = store::ReadBot(root, "bot-alpha");
  ASSERT_TRUE(bot) << bot.error().message;
  store::Task task;
  task.id = "t-report";
  task.title = "晨报";
  task.at = Local(due, "%H:%M");
  task.enabled = true;
  task.created = Local(now - std::chrono::minutes(1), "%Y-%m-%dT%H:%M:%S");  // nothing to catch up
  bot->Tasks = {task};
  ASSERT_TRUE(store::BotWriter::Save(root, *bot));

  XView x;
  ASSERT_TRUE(x.ok());
  Program p({}, log());
  XView::Window w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = x.Find()) != 0 && x.Mapped(w); }));
  ASSERT_TRUE(Eventually([&] { return !Fake<std::vector<std::string>>("Items").empty(); }));
  x.Close(w);
  ASSERT_TRUE(Eventually([&] { return !x.Mapped(w); }));

  // The minute clock settles the workbench without a window: the task's run answers and its
  // line is stored.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::system_clock::now()) + 60s;
  ASSERT_TRUE(Eventually([&] { return Transcripts(root / "threads/dm-bot-alpha").find("晨报办好了") != std::string::npos; },
                         limit));
  EXPECT_GE(std::chrono::system_clock::now(), due);  // at its minute, not before
  EXPECT_FALSE(x.Mapped(w));
  EXPECT_TRUE(p.Running());
  const std::string items = Fake<std::vector<std::string>>("Items").at(0);
  auto menu = sdbus::createProxy(*probe_, items.substr(0, items.find(' ')), "/MenuBar");
  menu->callMethod("Event")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(int32_t(3), std::string("clicked"), sdbus::Variant(std::string()), uint32_t(0));
  EXPECT_EQ(p.Wait(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace app
