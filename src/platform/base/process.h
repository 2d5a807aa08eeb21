#pragma once
// Child processes. A program is started from an argv (a shell only when the caller names one) in
// a session and process group of its own (the group's id is the program's), so that everything it
// forks can be stopped together, and without a controlling terminal.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Receives the output of a running program in chunks as it arrives, on the thread that called
// RunProcess.
using OutputSink = std::function<void(std::string_view chunk)>;

struct RunSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path; no PATH search
  std::filesystem::path dir;      // working folder; empty keeps ours
  OutputSink output;              // standard output and standard error; null discards them
  // The child's whole environment ("NAME=value"); ours when unset.
  std::optional<std::vector<std::string>> env;
};

struct RunOutcome {
  bool started = false;  // false: the program could not be started; startError says why
  Error startError;
  bool stopped = false;  // the context ended while it ran and its process group was killed
  bool exited = false;   // it ended by itself with exitCode
  int exitCode = -1;     // -1 when a signal ended it
};

// How long output is still read after the program itself has ended, for children it left behind
// holding the pipes (a background job, or a grandchild that outlived a kill).
inline constexpr std::chrono::milliseconds kOutputGrace{250};

// Starts argv with our environment, standard input from /dev/null, in a new process group, and
// reads its output until it ends. When ctx ends first, the whole group is killed. Returns at the
// latest kOutputGrace after the program ended or was killed; the output pipes are read without
// pause all along, so the program never blocks on a full pipe.
RunOutcome RunProcess(const Context& ctx, const RunSpec& spec);

// Starts argv in a new process group with standard input and output on /dev/null and standard
// error on errFd (or /dev/null when errFd < 0); the caller waits for it (WaitProcess).
Result<pid_t> StartInGroup(const std::vector<std::string>& argv, const std::filesystem::path& dir, int errFd = -1);
// Blocks until pid ends and reaps it; the exit status in decimal, -1 for a signal.
Result<int> WaitProcess(pid_t pid);

// Sends sig to every process of the group pgid.
Status KillProcessGroup(pid_t pgid, int sig = SIGKILL);
// Some process (a zombie included) has this id.
bool ProcessAlive(pid_t pid);
// Some process is still in the group pgid.
bool ProcessGroupAlive(pid_t pgid);

}  // namespace base
