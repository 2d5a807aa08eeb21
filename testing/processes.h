#pragma once
// Looking at processes from tests.
#include <sys/types.h>

#include <functional>
#include <vector>

namespace testing_support {

// Ids of the processes in group pgid that are still running (zombies excluded: in a container
// nobody may reap orphans, yet they run nothing).
std::vector<pid_t> LiveProcessesInGroup(pid_t pgid);

// The crash harness: for n = 1, 2, ... runs setup, then op in a child process killed (SIGKILL: no
// clean-up of any kind) right before its n-th change to the file system, then check(n, crashed) in
// the parent; stops after the first run that got through (or a failure). Returns the number of
// crash points. A child that hangs dies after a minute rather than holding the test.
int CrashAtEveryStep(const std::function<void()>& setup, const std::function<void()>& op,
                     const std::function<void(int, bool)>& check, int limit = 500);

}  // namespace testing_support
