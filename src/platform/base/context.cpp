/*
 * Implements cancellation contexts as a tree of shared states, where finishing one also finishes
 * its descendants with the same reason. Cancel, an expired deadline and an already finished parent
 * all go through finish, which wakes waiters, runs the callbacks and then descends to the
 * children. Deadlines are served by one background thread that starts with the first of them.
 * Callbacks run on whichever thread finishes the context, so a slow one on the timer thread delays
 * other deadlines.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {

// A child owns its parent, while the parent holds its children weakly; this avoids an ownership
// cycle and lets unused children disappear.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ErrorKind reason = ErrorKind::Canceled;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;  // keeps the chain alive while a child lives
  uint64_t parentCallback = 0;
};

namespace {

// The first call wins: later ones return at the done test, so the reason stays fixed and no
// callback runs twice. The lists are swapped out under the lock but used after it is released,
// because a callback may query this same context and would otherwise deadlock.
void finish(const std::shared_ptr<Context::State>& s, ErrorKind reason) {
  std::map<uint64_t, std::function<void()>> cbs;
  std::vector<std::weak_ptr<Context::State>> kids;
  {
    std::lock_guard lk(s->mu);
    if (s->done) return;
    s->done = true;
    s->reason = reason;
    cbs.swap(s->callbacks);
    kids.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& [id, f] : cbs) f();
  for (auto& w : kids)
    if (auto k = w.lock()) finish(k, reason);
}

// One thread fires every deadline; it sleeps until the earliest one.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts outlive statics
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    q_.push(Item{when, std::move(s)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  // The weak pointer keeps the queue from prolonging a context's life; an entry whose context has
  // gone stays queued until its time and is then dropped.
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context::State> s;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // Copied because the wait releases the lock and Add may then reorder the queue. After each
      // wake the loop looks at the top again, as an earlier deadline may have arrived.
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto item = q_.top();
      q_.pop();
      // finish must run unlocked: a callback that creates a context with a deadline calls Add,
      // which takes this mutex.
      lk.unlock();
      if (auto s = item.s.lock()) finish(s, ErrorKind::Deadline);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
  bool started_ = false;
};

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent,
                                      std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  bool parentDone = false;
  ErrorKind parentReason = ErrorKind::Canceled;
  {
    std::lock_guard lk(parent->mu);
    // A child can shorten its parent's deadline but not extend it: with the parent due in 5 s and
    // 10 s requested, the child gets 5 s.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
    // Testing done and joining the list happen under one lock, the one finish uses, so a child
    // either sees the finished parent or is in the list that finish takes.
    if (parent->done) {
      parentDone = true;
      parentReason = parent->reason;
    } else {
      // Drop children that already went away so long-lived parents do not grow.
      auto& v = parent->children;
      std::erase_if(v, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      v.push_back(s);
    }
  }
  s->deadline = deadline;
  if (parentDone) {
    finish(s, parentReason);
    return s;
  }
  if (deadline) {
    // A deadline already reached finishes the context before it is returned, so a zero timeout
    // yields a done context without using the timer.
    if (Clock::now() >= *deadline)
      finish(s, ErrorKind::Deadline);
    else
      DeadlineTimer::Get().Add(*deadline, s);
  }
  return s;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const { return Context(child(s_, std::nullopt)); }

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point t) const { return Context(child(s_, t)); }

void Context::Cancel() const { finish(s_, ErrorKind::Canceled); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->done) return std::nullopt;
  if (s_->reason == ErrorKind::Deadline) return Error(kDeadlineText, ErrorKind::Deadline);
  return Error(kCanceledText, ErrorKind::Canceled);
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

uint64_t Context::OnCancel(std::function<void()> f) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  // The context is already done, so f runs at once on the calling thread, outside the lock. The
  // returned 0 is never a real id, since ids start at 1.
  f();
  return 0;
}

// Removes a callback only while finish has not yet taken the list; after that it may still run
// during or after this call. An unknown id, including 0, does nothing.
void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  // Gives true once the context is done, at once if it already was, and false when d passes first;
  // the predicate absorbs spurious wakeups.
  return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

}  // namespace base
