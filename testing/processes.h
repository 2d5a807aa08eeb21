#pragma once
// Looking at processes from tests.
#include <sys/types.h>

#include <vector>

namespace testing_support {

// Ids of the processes in group pgid that are still running (zombies excluded: in a container
// nobody may reap orphans, yet they run nothing).
std::vector<pid_t> LiveProcessesInGroup(pid_t pgid);

}  // namespace testing_support
