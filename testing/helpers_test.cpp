#include "testing/helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testing/node_peer.h"
#include "testing/processes.h"
#include "testing/support.h"
#include "testing/xvfb.h"

extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;

bool waitForFile(const fs::path& p, Helper& owner, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p)) return true;
    if (!owner.Running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Helpers, StartStopAndReport) {
  TempDir dir;
  // Exit status, an added variable and a descriptor handed over as fd 3.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  HelperOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$KOLVANE_HELPER_X\" >&3; exit 3"};
  o.env = {"KOLVANE_HELPER_X=from the test"};
  o.fds = {{fds[1], 3}};
  o.dir = dir.path().string();
  auto status = RunHelper(o, 30s);
  close(fds[1]);
  char buf[64] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  EXPECT_STREQ(buf, "from the test\n");
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);

  // What cannot start says why, at once.
  const std::pair<HelperOptions, std::string> bad[] = {
      {{{"kolvane-no-such-program"}, {}, {}, ""}, "kolvane-no-such-program"},
      {{{"/bin/true"}, {}, {}, (dir / "missing").string()}, "No such file"},
      {{{}, {}, {}, ""}, "no program"},
  };
  for (const auto& [options, says] : bad) {
    Helper h(options);
    EXPECT_FALSE(h.ok());
    EXPECT_NE(h.error().find(says), std::string::npos) << h.error();
  }
}

// dash forks the commands of `sh -c`: stopping the shell alone would leave them running.
TEST(Helpers, StopEndsTheWholeGroup) {
  const std::pair<const char*, int> cases[] = {
      {"sleep 300 & sleep 300", SIGKILL},
      {"trap '' TERM; sleep 300 & wait", SIGTERM},  // ignores the polite signal: killed after the grace
  };
  for (const auto& [script, sig] : cases) {
    SCOPED_TRACE(script);
    Helper h(HelperOptions{{"/bin/sh", "-c", script}, {}, {}, ""});
    ASSERT_TRUE(h.ok()) << h.error();
    for (int i = 0; i < 100 && LiveProcessesInGroup(h.pid()).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(LiveProcessesInGroup(h.pid()).size(), 2u);
    const pid_t group = h.pid();
    auto st = h.Stop(sig, 300ms);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st));
    EXPECT_TRUE(LiveProcessesInGroup(group).empty());
    EXPECT_FALSE(h.Running());
  }
}

// The test process killed below: it starts a Node peer, an X server, a headless Chromium and, as
// the code under test would, a program of its own that leaves every group; then it waits to be
// killed. Runs only as the child of the test after it.
TEST(HelperChild, StartsHelpersAndWaits) {
  const char* out = std::getenv("KOLVANE_HELPER_CHILD_DIR");
  if (!out) GTEST_SKIP() << "runs as a child process only";
  const fs::path dir = out;
  std::ostringstream pids;

  NodePeer node("peers/mcp-tailored.mjs", {"paging"});
  ASSERT_GT(node.port(), 0);
  pids << node.pid() << "\n";

  VirtualDisplay display(320, 240);
  ASSERT_TRUE(display.ok()) << display.error();
  pids << display.pid() << "\n";

  HelperOptions chromium;
  chromium.argv = {ChromiumWrapper(), "--user-data-dir=" + (dir / "profile").string(), "--remote-debugging-port=0",
                   "--no-first-run", "about:blank"};
  Helper browser(chromium);
  ASSERT_TRUE(browser.ok()) << browser.error();
  // Once the debugging port is written the browser has started its own helpers too.
  for (int i = 0; i < 300 && !fs::exists(dir / "profile" / "DevToolsActivePort"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(dir / "profile" / "DevToolsActivePort"));
  for (pid_t p : LiveProcessesInGroup(browser.pid())) pids << p << "\n";

  // Started the way the program under test starts things: not through Helper, in a session of its
  // own, with a child in the background.
  std::vector<std::string> args = {"/bin/sh", "-c", "sleep 300 & echo $! > \"$0\"; exec sleep 300", (dir / "daemon").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t daemon = 0;
  ASSERT_EQ(posix_spawn(&daemon, "/bin/sh", nullptr, &attr, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  for (int i = 0; i < 100 && ReadFile(dir / "daemon").empty(); ++i) std::this_thread::sleep_for(20ms);
  pids << daemon << "\n" << ReadFile(dir / "daemon");

  WriteFile(dir / "pids.tmp", pids.str());
  fs::rename(dir / "pids.tmp", dir / "pids");
  std::this_thread::sleep_for(120s);
}

TEST(Helpers, EndWithTheTestThatStartedThemEvenWhenItIsKilled) {
  TempDir dir;
  HelperOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=HelperChild.StartsHelpersAndWaits"};
  o.env = {"KOLVANE_HELPER_CHILD_DIR=" + dir.path().string()};
  o.fds = {{2, 2}};
  Helper child(o);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(waitForFile(dir / "pids", child, 90s)) << "the child test did not start its helpers";

  std::vector<std::pair<pid_t, unsigned long long>> started;
  std::istringstream in(ReadFile(dir / "pids"));
  for (pid_t p; in >> p;) {
    EXPECT_TRUE(ProcessLives(p)) << p;
    started.emplace_back(p, ProcessStartTime(p));
  }
  // Node, Xvfb, the browser with at least one helper of its own, and the shell with its child.
  ASSERT_GE(started.size(), 6u);

  // As ctest does at its time limit: the test process alone, with no chance to clean up.
  ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(child.Wait(10s));
  std::this_thread::sleep_for(1s);
  for (auto [pid, start] : started)
    EXPECT_FALSE(ProcessLives(pid) && ProcessStartTime(pid) == start) << "process " << pid << " is still running";
}

}  // namespace
}  // namespace testing_support
