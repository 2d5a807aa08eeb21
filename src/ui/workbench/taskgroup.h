#pragma once
// The background tasks the application state starts (turns, jobs), and the per-bot writer lock.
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
#include "store/bots.h"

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

// One lock per bot id around every read-change-write of that bot's bot.json: the detail panel's
// commits on the interface thread and the tools of a running turn on its task take the same lock,
// and each applies its change to the record as it is on disk at that moment.
class BotLocks {
 public:
  // The bot's lock; the same object for the same id for the lifetime of this BotLocks.
  std::shared_ptr<std::mutex> For(std::string_view botID);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

// Under the bot's lock: reads bot.json afresh, lets change edit the record (an error from it
// stops everything and is returned), and saves it. The saved record comes back.
base::Result<store::Bot> UpdateBotRecord(const std::filesystem::path& root, BotLocks& locks, std::string_view botID,
                                         const std::function<base::Status(store::Bot&)>& change);

}  // namespace workbench
