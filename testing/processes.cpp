/*
 * Finds the running members of a process group through /proc, and kills an operation at one
 * file-system step after another to test what it leaves behind. For each run the crash loop forks
 * a child, which sets the step to die at, installs the hook and runs the operation; the parent
 * reads the exit status and calls the check.
 */
#include "testing/processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/files.h"

namespace testing_support {

std::vector<pid_t> LiveProcessesInGroup(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Parsing starts after the last parenthesis, so "7 (a) b) S 1 7" still gives state S, parent 1
    // and group 7.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  closedir(d);
  return out;
}

namespace {

// Runs' own threads change files too.
std::atomic<int> gCrashAt{0};
std::atomic<int> gSteps{0};

int crashingHook(const char* step, const char*) {
  if (std::string_view(step) == "readdir") return 0;
  // With gCrashAt at 3, two calls return and the third kills the process.
  if (++gSteps == gCrashAt) ::kill(::getpid(), SIGKILL);
  return 0;
}

}  // namespace

int CrashAtEveryStep(const std::function<void()>& setup, const std::function<void()>& op,
                     const std::function<void(int, bool)>& check, int limit) {
  for (int n = 1; n < limit; ++n) {
    setup();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      // Set after the fork, so the parent's copies stay zero.
      gCrashAt = n;
      gSteps = 0;
      base::SetFileStepHook(crashingHook);
      op();
      ::_exit(0);
    }
    EXPECT_GT(pid, 0);
    // Waiting on a pid of -1 would wait for any child.
    if (pid <= 0) return 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    bool crashed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(crashed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << n << " status " << status;
    check(n, crashed);
    // Three counted steps crash runs 1 to 3 and let run 4 finish, giving 3.
    if (::testing::Test::HasFailure() || !crashed) return n - 1;
  }
  ADD_FAILURE() << "the operation never completed";
  return 0;
}

}  // namespace testing_support
