#pragma once
// The background tasks the application state starts (turns, jobs).
//
// A task reaches only what it was given by value or through shared pointers, never the state
// itself; closing the group cancels every task's context and waits for all of them, so no task
// outlives the state that started it. A task that must hand something to the interface thread
// does it under the lock of the shared slot it was given and then calls the wake callback, which
// must not wait for the interface thread once the group is closing.
#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace workbench {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();  // CancelAndJoin
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own with a cancellable child of the group's context. An exception
  // that escapes fn is logged and ends only that task. False (fn not run) once the group is closed
  // or when no thread can be started.
  bool Start(std::function<void(const base::Context&)> fn);
  // Cancels every task and waits for all of them; later Starts are refused. Idempotent.
  void CancelAndJoin();
  // Tasks started and not yet finished.
  size_t Running();

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  std::mutex mu_;
  base::Context ctx_;
  bool closed_ = false;
  std::list<task> tasks_;
};

}  // namespace workbench
