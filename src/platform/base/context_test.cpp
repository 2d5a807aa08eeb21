/*
 * Checks the rules of Context from outside: a cancel or deadline reaches children but not parents,
 * callbacks run once or not at all after removal, and a waiter wakes from another thread. Contexts
 * here are handles to shared state, so a copy held by a thread or a child sees the same end.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto root = Context::Background().WithCancel();
  auto kid = root.WithCancel();
  auto grandkid = kid.WithTimeout(1h);
  std::atomic<int> fired{0};
  kid.OnCancel([&] { fired++; });
  // The weights tell the callbacks apart: a total of 1 means that only the callback on kid ran,
  // while 101 would mean that the removed one ran too.
  auto removed = grandkid.OnCancel([&] { fired += 100; });
  grandkid.RemoveCallback(removed);
  EXPECT_FALSE(grandkid.Done());
  root.Cancel();
  EXPECT_TRUE(kid.Done());
  EXPECT_TRUE(grandkid.Done());
  EXPECT_EQ(fired.load(), 1);
  ASSERT_TRUE(grandkid.Err());
  EXPECT_EQ(grandkid.Err()->kind, ErrorKind::Canceled);
  // A callback registered after the end runs at once.
  kid.OnCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  // Cancelling a child leaves the parent alone.
  auto other = Context::Background().WithCancel();
  auto otherKid = other.WithCancel();
  otherKid.Cancel();
  EXPECT_FALSE(other.Done());
}

TEST(Context, DeadlineFiresCallbacksAndInheritsDownwards) {
  auto ctx = Context::Background().WithTimeout(50ms);
  std::atomic<bool> fired{false};
  ctx.OnCancel([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  // Waiters wake before the timer thread has run the callbacks.
  for (int i = 0; i < 5000 && !fired.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->kind, ErrorKind::Deadline);

  auto parent = Context::Background().WithTimeout(1s);
  // The kid asks for an hour under a parent of one second, so it must report exactly the parent's
  // deadline.
  auto kid = parent.WithTimeout(1h);
  ASSERT_TRUE(kid.Deadline() && parent.Deadline());
  EXPECT_EQ(*kid.Deadline(), *parent.Deadline());

  // A negative timeout puts the deadline in the past: the context is done without any wait, and so
  // is a child made from it.
  auto past = Context::Background().WithTimeout(-1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err()->kind, ErrorKind::Deadline);
  EXPECT_TRUE(past.WithCancel().Done());
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto ctx = Context::Background().WithCancel();
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace base
