#include "workbench/taskgroup.h"

#include <exception>

#include "base/log.h"

namespace workbench {

TaskGroup::TaskGroup() : ctx_(base::Context::Background().WithCancel()) {}

TaskGroup::~TaskGroup() { CancelAndJoin(); }

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::Start(std::function<void(const base::Context&)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::Context ctx = ctx_.WithCancel();
  try {
    std::thread t([fn = std::move(fn), ctx, done]() {
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        base::LogCause("后台任务出错", e.what());
      } catch (...) {
        base::LogCause("后台任务出错", "未知错误");
      }
      ctx.Cancel();  // runs what was registered on the task's own context
      done->store(true);
    });
    tasks_.push_back({std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskGroup::CancelAndJoin() {
  std::list<task> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ctx_.Cancel();
    running.swap(tasks_);
  }
  // Joined outside the lock: a finishing task never needs it, but Running() from another thread
  // must not wait behind a long join.
  for (auto& t : running)
    if (t.thread.joinable()) t.thread.join();
}

size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  reapLocked();
  return tasks_.size();
}

}  // namespace workbench
