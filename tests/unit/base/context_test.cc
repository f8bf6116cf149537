#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task_group.h"
#include "base/wake_fd.h"
#include "base/wake_queue.h"

namespace tessaro::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellingParentWakesPollOnGrandchildAtOnce) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 10s);
  std::atomic<int64_t> wokeAfterUs{-1};
  // Atomic: the wake-up through the descriptor orders the two threads, but
  // not in a way the race detector can see.
  std::atomic<Clock::time_point> cancelledAt{};
  std::thread waiter([&, gc = grandchild] {
    sys::PollEntry p{gc->Done(), kPollIn, 0};
    std::string error;
    ASSERT_EQ(sys::PollFds(&p, 1, 5000, &error), 1) << error;
    wokeAfterUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - cancelledAt.load()).count();
  });
  std::this_thread::sleep_for(20ms);
  cancelledAt = Clock::now();
  cancelParent();
  waiter.join();
  // The cancel wakes the poll through the descriptor, well before its 5 s
  // time-out; a second allows for a loaded machine (or Wine) that does not
  // run the waiter at once.
  EXPECT_GE(wokeAfterUs.load(), 0);
  EXPECT_LT(wokeAfterUs.load(), 1000000);
  ASSERT_TRUE(grandchild->Err().has_value());
  EXPECT_TRUE(grandchild->Err()->Is(ErrCanceled));
  EXPECT_FALSE(Context::Background()->IsDone());
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child->IsDone());
  EXPECT_FALSE(parent->IsDone());
  cancelChild();  // idempotent
  cancelParent();
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child->IsDone());
}

TEST(Context, TimeoutFiresWithDeadlineExceeded) {
  // The deadline counts from the call: the first call also starts the timer
  // thread, which on a slow machine (or under Wine) takes a while.
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(ctx->WaitFor(2s));
  EXPECT_GE(Clock::now() - start, 25ms);
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_TRUE(ctx->Err()->Is(ErrDeadlineExceeded));
  EXPECT_FALSE(ctx->Err()->Is(ErrCanceled));
}

TEST(Context, PollFdReportsReadinessTimeoutAndCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  WakeQueue q;
  auto r = ctx->PollFd(q.Fd(), kPollIn, 10ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
  q.Signal();
  r = ctx->PollFd(q.Fd(), kPollIn, 1s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r & kPollIn);
  cancel();
  EXPECT_FALSE(ctx->PollFd(q.Fd(), kPollOut, 1s).has_value());
}

TEST(TaskGroup, WaitReturnsOnlyAfterEveryTaskEnded) {
  TaskGroup group;
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    group.Go("worker", [&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
      if (i == 3) {
        // A task may start further tasks; Wait covers them too.
        group.Go("nested", [&] {
          std::this_thread::sleep_for(40ms);
          ++finished;
        });
      }
      ++finished;
    });
  }
  group.Wait();
  EXPECT_EQ(finished.load(), 9);
  EXPECT_EQ(group.Running(), 0);
}

TEST(WakeQueue, CoalescesTokens) {
  WakeQueue q;
  auto ctx = Context::Background();
  q.Signal();
  q.Signal();
  EXPECT_TRUE(q.Take(*ctx, 0ms));
  EXPECT_FALSE(q.Take(*ctx, 5ms));
}

TEST(WakeQueue, TakeEndsWhenContextEnds) {
  WakeQueue q;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(q.Take(*ctx));
  t.join();
}

TEST(OneSlot, KeepsFirstValueUntilReceived) {
  OneSlot<int> slot;
  EXPECT_TRUE(slot.Offer(1));
  EXPECT_FALSE(slot.Offer(2));
  EXPECT_EQ(slot.Receive(*Context::Background(), 0ms), 1);
  EXPECT_FALSE(slot.Receive(*Context::Background(), 5ms).has_value());
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    slot.Offer(7);
  });
  EXPECT_EQ(slot.Receive(*Context::Background(), 2s), 7);
  t.join();
}

}  // namespace
}  // namespace tessaro::base
