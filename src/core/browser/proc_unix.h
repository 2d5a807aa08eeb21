#pragma once
// Processes of launched browsers: started as leaders of their own process group (so that the
// helpers they spawn end with them), watched by a waiter that marks their end, and killed as a
// group.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace browser {

// The sink of a browser's standard error: keeps what fits under the cap, accepts everything, so
// the browser is never blocked on its output. Nothing reads it but tests.
class limited {
 public:
  explicit limited(int cap = kCap) : cap_(cap <= 0 ? kCap : static_cast<size_t>(cap)) {}
  // Keeps the bytes that still fit; always reports the whole write as accepted.
  size_t Write(std::string_view bytes);
  std::string Bytes() const;

  static constexpr int kCap = 4096;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t cap_;
};

// A started process with its ended queue: `ended` is done once the process has ended and been
// reaped.
struct Process {
  pid_t pid = 0;
  base::Context ended = base::Context::Background().WithCancel();
  std::shared_ptr<limited> errors = std::make_shared<limited>();
};

// Starts exe with args in a process group of its own, with the program's environment, standard
// input and output on /dev/null and standard error drained into the process's `limited` sink.
// A waiter thread reaps the process and closes its ended queue.
base::Result<std::shared_ptr<Process>> startGroup(const std::string& exe, const std::vector<std::string>& args);

// Kills the process group and the process; nothing without a process.
void killTree(const Process* p);
// Alive when signal 0 reaches it or is refused for lack of permission.
bool pidAlive(int pid);
// Returns when the queue is closed or the limit has passed; at once without a queue.
void waitDone(const std::optional<base::Context>& ended, std::chrono::steady_clock::duration limit);

}  // namespace browser
