/*
 * Drives RunProcess and the process group functions against real /bin/sh scripts and checks what
 * they report. Most cases go through sh, which collects the output and times the call; scripts
 * that print a pid first let the test look up that process or group afterwards. The sleeps run far
 * longer than the 10s limits, so a call that waited for them would fail its time check.
 */
#include "base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testing/processes.h"
#include "testing/support.h"

namespace base {
namespace {

using namespace std::chrono_literals;

struct Ran {
  RunOutcome outcome;
  std::string output;
  Clock::duration took;
};

// The sink writes into r by reference, which works because RunProcess calls it on this thread and
// r outlives the call. An empty dir keeps the test's own working folder.
Ran sh(const Context& ctx, const std::string& script, std::filesystem::path dir = {}) {
  Ran r;
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.dir = std::move(dir);
  spec.output = [&](std::string_view c) { r.output.append(c); };
  auto start = Clock::now();
  r.outcome = RunProcess(ctx, spec);
  r.took = Clock::now() - start;
  return r;
}

// Expects the script to have echoed a pid as its first line; std::stol throws when there are no
// digits.
pid_t firstLinePid(const std::string& out) { return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n')))); }

TEST(RunProcess, OutputInOrderAndExitStatus) {
  // The middle line goes to standard error, so the expected text also proves that both streams
  // keep their relative order.
  auto r = sh(Context::Background(), "echo a; echo b >&2; echo c; exit 3");
  EXPECT_TRUE(r.outcome.started);
  EXPECT_TRUE(r.outcome.exited);
  EXPECT_FALSE(r.outcome.stopped);
  EXPECT_EQ(r.outcome.exitCode, 3);
  EXPECT_EQ(r.output, "a\nb\nc\n");

  auto killed = sh(Context::Background(), "kill -9 $$");
  EXPECT_FALSE(killed.outcome.exited);
  EXPECT_EQ(killed.outcome.exitCode, -1);

  testing_support::TempDir d;
  auto pwd = sh(Context::Background(), "pwd; read x; echo \"[$x]\"", d.path());
  EXPECT_EQ(pwd.output, d.path().string() + "\n[]\n");  // standard input is empty
}

TEST(RunProcess, OwnSessionAndGroupWithoutTerminal) {
  // Fields 5 and 6 of the stat line: process group and session.
  auto r = sh(Context::Background(), "echo $$; cut -d' ' -f5,6 /proc/$$/stat; cat /dev/tty 2>/dev/null || echo no-tty");
  std::string pid = r.output.substr(0, r.output.find('\n'));
  EXPECT_THAT(r.output, ::testing::StartsWith(pid + "\n" + pid + " " + pid + "\n"));
  // Opening /dev/tty fails in a process without a controlling terminal, so cat fails and the shell
  // takes the echo branch.
  EXPECT_THAT(r.output, ::testing::HasSubstr("no-tty"));
}

TEST(RunProcess, StartFailures) {
  RunSpec spec;
  spec.argv = {"/nonexistent/program"};
  auto r = RunProcess(Context::Background(), spec);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.startError.code, ENOENT);

  // This program exists, so only the missing folder can make the start fail.
  spec.argv = {"/bin/sh", "-c", "true"};
  spec.dir = "/nonexistent/folder";
  EXPECT_FALSE(RunProcess(Context::Background(), spec).started);
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  // The shell forks both sleeps; killing the shell alone would leave them holding the pipe.
  auto ctx = Context::Background().WithTimeout(300ms);
  auto r = sh(ctx, "echo $$; sleep 200 & sleep 200");
  EXPECT_TRUE(r.outcome.stopped);
  EXPECT_LT(r.took, 10s);  // bounded by the deadline, not by the sleeps
  pid_t pgid = firstLinePid(r.output);
  // SIGKILL is delivered at once but the exit may take a moment to show.
  for (int i = 0; i < 200 && !testing_support::LiveProcessesInGroup(pgid).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testing_support::LiveProcessesInGroup(pgid).empty());
}

TEST(RunProcess, CancelFromAnotherThread) {
  auto ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto r = sh(ctx, "sleep 200");
  // The thread uses ctx by reference and must be joined before ctx goes out of scope.
  t.join();
  EXPECT_TRUE(r.outcome.stopped);
  EXPECT_LT(r.took, 10s);

  auto done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_TRUE(sh(done, "sleep 200").outcome.stopped);
}

TEST(RunProcess, LeftoverChildDoesNotHoldTheCall) {
  // The background sleep inherits the output pipe and keeps it open after the shell has exited, so
  // waiting for end of file would take 30 seconds.
  auto r = sh(Context::Background(), "sleep 30 & echo $!");
  EXPECT_TRUE(r.outcome.exited);
  EXPECT_EQ(r.outcome.exitCode, 0);
  EXPECT_LT(r.took, 10s);
  pid_t child = firstLinePid(r.output);
  EXPECT_TRUE(ProcessAlive(child));  // a background job of the command is its own business
  ::kill(child, SIGKILL);
}

TEST(RunProcess, ReadsEverythingWrittenBeyondAPipeFull) {
  size_t total = 0;
  RunSpec spec;
  spec.argv = {"/bin/sh", "-c", "head -c 3000000 /dev/zero; echo end >&2"};
  std::string tail;
  spec.output = [&](std::string_view c) {
    total += c.size();
    tail = std::string(c.substr(c.size() > 4 ? c.size() - 4 : 0));
  };
  auto r = RunProcess(Context::Background(), spec);
  EXPECT_EQ(r.exitCode, 0);
  // 3,000,000 zero bytes from head plus the four bytes of "end" and its newline.
  EXPECT_EQ(total, 3000004u);
  EXPECT_EQ(tail, "end\n");
}

TEST(ProcessGroup, StartKillAndAlive) {
  auto pid = StartInGroup({"/bin/sh", "-c", "sleep 200 & sleep 200"}, {});
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_TRUE(ProcessAlive(*pid));
  EXPECT_TRUE(ProcessGroupAlive(*pid));
  // The kill has to come before WaitProcess, which would otherwise block until the shell's
  // 200-second sleep is over.
  ASSERT_TRUE(KillProcessGroup(*pid));
  EXPECT_EQ(*WaitProcess(*pid), -1);
  for (int i = 0; i < 200 && !testing_support::LiveProcessesInGroup(*pid).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testing_support::LiveProcessesInGroup(*pid).empty());
  // For POSIX kill, a target of 0 means the caller's own group and -1 (group 1 negated) every
  // process it may signal, so both ids must be refused.
  EXPECT_FALSE(KillProcessGroup(1));
  EXPECT_FALSE(KillProcessGroup(0));
}

}  // namespace
}  // namespace base
