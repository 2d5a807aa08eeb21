#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "browser/error.h"
#include "browser/procwatch_test.h"
#include "browser/session.h"
#include "testing/helpers.h"
#include "testing/support.h"

namespace browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

std::string wrapper() { return testing_support::ChromiumWrapper(); }
Locator wrapperLocator() {
  return [] { return base::Result<std::string>(wrapper()); };
}
std::string message(const base::Error& e) {
  auto [text, ok] = Text(e);
  return ok ? text : "(not a message) " + e.message;
}
base::Context bg() { return base::Context::Background(); }

// The browser process holding a profile, from its SingletonLock.
int lockPid(const fs::path& profile) {
  std::error_code ec;
  auto target = fs::read_symlink(profile / "SingletonLock", ec);
  return ec ? 0 : pidFromLock(target.string());
}

class Pools : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = timings(); }
  void TearDown() override { timings() = saved_; }
  Timings saved_;
};

TEST_F(Pools, SessionsPerFolder) {
  TempDir dir;
  auto pool = NewPool(wrapperLocator());
  fs::path abs = dir / "bots" / "b1" / "chrome-profile";
  fs::create_directories(abs);
  std::error_code ec;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto rel = pool->Session("bots/b1/chrome-profile/");
  fs::current_path(old);
  auto full = pool->Session(abs.string());
  ASSERT_TRUE(rel && full);
  EXPECT_EQ(rel->get(), full->get());
  EXPECT_EQ((*full)->Profile(), abs.string());

  for (const char* blank : {"", "   "}) {
    auto r = pool->Session(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), kNoProfile);
  }

  // A tool that still holds a dropped session is refused; a later request makes a fresh one.
  auto held = *full;
  pool->Drop(abs.string());
  auto r = held->Read(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), kQuitting);
  auto fresh = pool->Session(abs.string());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), held.get());

  pool->Close();
  pool->Close();
  pool->Drop(abs.string());
  auto closed = pool->Session(abs.string());
  ASSERT_FALSE(closed);
  EXPECT_EQ(message(closed.error()), kQuitting);
  EXPECT_EQ(message((*fresh)->Read(bg()).error()), kQuitting);
}

TEST_F(Pools, LocatorFailure) {
  TempDir dir;
  auto pool = NewPool([] { return base::Result<std::string>(base::Fail("whatever")); });
  auto s = pool->Session((dir / "p").string());
  ASSERT_TRUE(s);
  auto r = (*s)->Read(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), kNoChrome);
  pool->Close();
}

TEST_F(Pools, RelaunchAfterTheBrowserDied) {
  TempDir dir;
  fs::path profile = dir / "chrome-profile";
  auto pool = NewPool(wrapperLocator());
  auto s = *pool->Session(profile.string());
  auto first = s->Read(bg());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->rfind("（无标题）\nabout:blank\n\n（没有正文）\n\n可操作：\n（没有可操作的元素）", 0), 0u) << *first;
  std::string url1 = s->DebuggerURL();
  int pid = lockPid(profile);
  ASSERT_GT(pid, 0);

  // The user ends the browser between two operations.
  kill(-pid, SIGKILL);
  ASSERT_TRUE(groupGone(pid));
  auto second = s->Read(bg());
  if (!second) {
    // The loss may be seen by this operation first; the next one starts a new browser.
    EXPECT_EQ(message(second.error()), kNoResponse);
    second = s->Read(bg());
  }
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(s->DebuggerURL(), url1);
  int pid2 = lockPid(profile);
  EXPECT_GT(pid2, 0);
  EXPECT_NE(pid2, pid);

  // Quitting closes the launched browser over its socket; nothing of its group stays.
  pool->Close();
  EXPECT_TRUE(groupGone(pid2));
  EXPECT_EQ(s->DebuggerURL(), "");
}

TEST_F(Pools, APoolNeverClosedStillEndsItsBrowsers) {
  TempDir dir;
  fs::path profile = dir / "chrome-profile";
  auto pool = NewPool(wrapperLocator());
  auto s = *pool->Session(profile.string());
  ASSERT_TRUE(s->Read(bg()));
  int pid = lockPid(profile);
  ASSERT_GT(pid, 0);
  pool.reset();
  EXPECT_TRUE(groupGone(pid));
  // A session still held elsewhere has quit with its pool.
  EXPECT_EQ(message(s->Read(bg()).error()), kQuitting);
}

TEST_F(Pools, CloseKillsABrowserThatIgnoresIt) {
  timings().closeOverCDP = 300ms;
  timings().quitWait = 30s;  // so that only the pool's kill can end the wait in time
  timings().closeGrace = 1s;
  timings().closeKillWait = 1s;
  TempDir dir;
  fs::path profile = dir / "chrome-profile";
  auto pool = NewPool(wrapperLocator());
  auto s = *pool->Session(profile.string());
  ASSERT_TRUE(s->Read(bg()));
  int pid = lockPid(profile);
  ASSERT_GT(pid, 0);
  // A stopped browser answers nothing, Browser.close included.
  kill(-pid, SIGSTOP);
  pool->Close();
  EXPECT_TRUE(groupGone(pid));
}

TEST_F(Pools, AttachToABrowserStartedElsewhere) {
  TempDir dir;
  fs::path profile = dir / "chrome-profile";
  fs::create_directories(profile);
  std::string dirArg = "--user-data-dir=" + profile.string();
  auto outside = startGroup(wrapper(), {dirArg, "--remote-debugging-port=0", "--no-first-run", "about:blank"});
  ASSERT_TRUE(outside);
  auto url = waitActivePort(profile.string(), (*outside)->ended);
  ASSERT_TRUE(url) << url.error().message;

  auto pool = NewPool([] { return base::Result<std::string>(base::Fail("no launching here")); });
  auto s = *pool->Session(profile.string());
  auto r = s->Read(bg());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(s->DebuggerURL(), *url);
  // Quitting asks it to close and waits for its port, without killing it.
  s->Quit();
  EXPECT_TRUE((*outside)->ended.WaitFor(10s));
  EXPECT_FALSE(portUp(portOf(*url)));
  killTree(outside->get());

  // The same browser without a debugging port holds the folder: the session cannot use it.
  auto noPort = startGroup(wrapper(), {dirArg, "--no-first-run", "about:blank"});
  ASSERT_TRUE(noPort);
  for (int i = 0; i < 200 && !lockHeld(profile.string()); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(lockHeld(profile.string()));
  fs::remove(profile / "DevToolsActivePort");
  auto pool2 = NewPool(wrapperLocator());
  auto s2 = *pool2->Session(profile.string());
  auto busy = s2->Read(bg());
  ASSERT_FALSE(busy);
  EXPECT_EQ(message(busy.error()), kBusy);
  killTree(noPort->get());
  EXPECT_TRUE((*noPort)->ended.WaitFor(5s));
  pool->Close();
  pool2->Close();
}

}  // namespace
}  // namespace browser
