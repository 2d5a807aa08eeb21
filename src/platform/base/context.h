#pragma once
// Cancellation and deadlines for every blocking call. A Context is a cheap handle to shared
// state; children are cancelled with their parent. Callbacks registered with OnCancel run once,
// on the thread that cancels (or on the deadline timer thread), and are used to wake event loops
// such as curl's multi interface.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that is cancelled by Cancel() or with its parent.
  Context WithCancel() const;
  // A child with a deadline (the earlier of its own and the parent's).
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  // Cancels this context and every child. Safe from any thread; idempotent.
  void Cancel() const;

  bool Done() const;
  // Canceled or Deadline once done; nullopt while live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs f once when the context is done (at once, on this thread, when it already is).
  // Returns an id for RemoveCallback; 0 when f already ran.
  uint64_t OnCancel(std::function<void()> f) const;
  void RemoveCallback(uint64_t id) const;

  // Blocks until the context is done or d passes; returns Done().
  bool WaitFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Messages of a context that ended.
inline constexpr const char* kCanceledText = "context canceled";
inline constexpr const char* kDeadlineText = "context deadline exceeded";

}  // namespace base
