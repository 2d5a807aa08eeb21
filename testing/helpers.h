#pragma once
// Every process a test starts goes through here, so that it ends when the test process ends,
// however that ends: a failed assertion, a crash, or ctest's SIGKILL at the time limit, after which
// no destructor runs.
//
// Three ties, each covering what the one before cannot:
// - each helper leads a process group of its own, and stopping it ends the whole group (/bin/sh is
//   dash, which forks its last command instead of running it in place);
// - a helper started on the main thread gets the parent-death signal before it runs its program
//   (the signal follows the starting thread, so helpers started on other threads do without);
// - a guard process, forked when the test process starts (any test program that links this file)
//   and outside its process group, watches a socket only the test process holds. When that reaches
//   end-of-file (or the guard is orphaned) it kills every group still registered, then every
//   process that carries this test process's mark in its environment: that reaches what the code
//   under test started itself (an MCP server over standard input, a browser through
//   KOLVANE_CHROME, a fake program a test handed it) and grandchildren that left their group.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct HelperOptions {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries added to, or replacing, this process's environment.
  std::vector<std::string> env;
  // Descriptors of this process given to the helper as (ours, its number); standard input, output
  // and error not given here are /dev/null. Every other descriptor stays out of the helper.
  std::vector<std::pair<int, int>> fds;
  std::string dir;  // working folder; empty keeps ours
};

class Helper {
 public:
  Helper() = default;
  explicit Helper(const HelperOptions& options);
  ~Helper() { Stop(); }
  Helper(Helper&& other) noexcept;
  Helper& operator=(Helper&& other) noexcept;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // A forked copy of this test process that runs fn and exits, tied like any helper (for writers
  // killed at random moments and similar).
  static Helper Fork(const std::function<void()>& fn);

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }  // also its process group

  // False once the helper has ended (it is then reaped, and its status kept).
  bool Running();
  // Waits up to limit for the helper to end by itself; its wait status, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Hands the helper over to the caller, who signals and reaps it from now on; the guard still ends
  // its group with the test process. Its id.
  pid_t Release();
  // Ends the helper's group: sig first, SIGKILL after grace if the leader is still there; then
  // reaps it. Its wait status (nullopt when nothing was running).
  std::optional<int> Stop(int sig = SIGKILL, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void finish();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string error_;
};

// Runs a helper to its end and returns its wait status; nullopt when it could not be started or
// ran past limit (it is then ended). The error, if any, goes to *error.
std::optional<int> RunHelper(const HelperOptions& options, std::chrono::milliseconds limit,
                             std::string* error = nullptr);

// Whether a program of that name is on the PATH.
bool HaveProgram(const std::string& name);

// Runs a program to its end (at most limit) and returns its standard output, calling between()
// while it runs: a window that the program talks to (xdotool, xclip) keeps answering meanwhile.
std::string OutputWhile(std::vector<std::string> argv, const std::function<void()>& between,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// The wrapper that runs Debian's Chromium headless for tests (testing/chromium-headless).
std::string ChromiumWrapper();

// The environment entry ("NAME=value") that marks this test process's descendants.
const std::string& DescendantMark();

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), 0 when it is
// gone; with the id it names a process unambiguously even if the id is used again.
unsigned long long ProcessStartTime(pid_t pid);
// True while the process runs (a zombie has ended).
bool ProcessLives(pid_t pid);

}  // namespace testing_support
