// The real program, started as a user would: under a private X server and a private session bus
// with a tray watcher and a notification daemon, in a temporary home with its own XDG folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "app/e2e_x11.h"
#include "desktop/entry.h"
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
bool Eventually(F pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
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

  testing_support::VirtualDisplay display_;
  testing_support::DbusSession session_;
  testing_support::TempDir tmp_;
  std::deque<ScopedEnv> env_;
  std::unique_ptr<testing_support::FakeDesktop> fakes_;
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
  ASSERT_TRUE(store::SaveBot(root, *bot));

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
