/*
 * Checks how cancellation and deadlines pass from a context to those derived from it, how waiters
 * and callbacks learn of the end, and how wrapped errors keep their identity.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/sync.h"

using namespace orv;
using namespace std::chrono_literals;

TEST(Context, ChildTakesEarlierDeadlineAndParentCancellation) {
  Context root;
  EXPECT_FALSE(root.Deadline());
  auto parent = root.WithTimeout(50ms);
  auto child = parent.WithTimeout(10s);
  ASSERT_TRUE(child.Deadline());
  // The child asked for 10 s but gets the parent's 50 ms: the earlier deadline wins.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto tighter = parent.WithTimeout(1ms);
  EXPECT_LT(*tighter.Deadline(), *parent.Deadline());

  auto c = root.WithCancel();
  // Two levels below c, so the cancellation has to pass through the context in between.
  auto grandchild = c.WithCancel().WithTimeout(1h);
  EXPECT_FALSE(grandchild.Err());
  c.Cancel();
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEndsWaitWithDeadlineError) {
  auto ctx = Context().WithTimeout(20ms);
  // True means that the context ended, not that the 10 s ran out.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(ctx.Err().Is(ErrCanceled));
}

TEST(Context, CancelWakesWaiterAndRunsCallbackOnce) {
  auto ctx = Context().WithCancel();
  int calls = 0;
  auto reg = ctx.OnCancel([&] { ++calls; });
  std::atomic<pid_t> waiter{0};
  bool woken = false;
  std::thread t([&] {
    // Published before the wait, so the test can watch this very thread until it blocks.
    waiter = test::ThreadId();
    woken = ctx.WaitFor(20s);
  });
  // Cancel once the waiter is blocked in its wait, so it is a wait that ends.
  bool blocked = test::Eventually([&] { return waiter != 0; }) && test::WaitUntilBlocked(waiter);
  ctx.Cancel();
  // A second Cancel must be harmless: the callback count stays 1.
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(blocked) << "the waiter never blocked";
  EXPECT_TRUE(woken);
  EXPECT_EQ(calls, 1);
  // Registering on an ended context runs at once.
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DroppedRegistrationDoesNotRun) {
  auto ctx = Context().WithCancel();
  // The registration ends with this block, before the cancel.
  bool ran = false;
  { auto reg = ctx.OnCancel([&] { ran = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Error, IsSeesThroughWrappingByIdentityNotText) {
  Error sentinel = Error::New("后台服务未运行");
  Error same_text = Error::New("后台服务未运行");
  Error wrapped = Error::Wrap("call: " + sentinel.message(), sentinel);
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(same_text.Is(sentinel));
  EXPECT_EQ(wrapped.message(), "call: 后台服务未运行");
  EXPECT_EQ(ErrnoError(2).code(), 2);
}
