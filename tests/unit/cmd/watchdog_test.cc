/*
 * Drives the parent watchdog with scripted parent IDs instead of real processes: a test passes in
 * the reading function and a 1 ms interval, waits on a WakeQueue that a callback signals, and
 * destroys the watchdog before it reads the counters, so that they are final.
 */
#include "cmd/tessaro/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/wake_queue.h"

namespace tessaro::cmd {
namespace {

using namespace std::chrono_literals;

TEST(ParentWatchdog, DoesNotApplyWithoutParentOrStop) {
  EXPECT_EQ(startParentWatchdog(1, [] {}), nullptr);
  EXPECT_EQ(startParentWatchdog(0, [] {}), nullptr);
  EXPECT_EQ(startParentWatchdog(-5, [] {}), nullptr);
  EXPECT_EQ(startParentWatchdog(4242, nullptr), nullptr);
}

TEST(ParentWatchdog, FiresOnceWhenTheParentIDChanges) {
  struct Case {
    const char* what;
    std::vector<int64_t> readings;  // the parent ID seen on each tick; the last repeats
  };
  const std::vector<Case> cases = {
      {"handed to init", {4242, 4242, 1}},
      {"handed to a subreaper", {4242, 777}},
      {"no parent at all", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<size_t> tick{0};
    std::atomic<int> fired{0};
    base::WakeQueue stopped;
    auto wd = startParentWatchdog(
        4242, [&] { fired++, stopped.Signal(); }, 1ms,
        [&] { return c.readings[std::min(tick.fetch_add(1), c.readings.size() - 1)]; });
    ASSERT_NE(wd, nullptr);
    ASSERT_TRUE(stopped.Take(*base::Context::Background(), 10s));
    wd.reset();  // joins: no tick can follow
    EXPECT_EQ(fired.load(), 1);
    // Ticking ends with the first foreign ID: three readings for {4242, 4242, 1}, one for {0}.
    EXPECT_EQ(tick.load(), c.readings.size());
  }
}

TEST(ParentWatchdog, StoppingItDoesNotFire) {
  std::atomic<int> ticks{0};
  std::atomic<int> fired{0};
  base::WakeQueue ticked;
  auto wd = startParentWatchdog(
      4242, [&] { fired++; }, 1ms,
      [&] {
        ticks++;
        ticked.Signal();
        return int64_t(4242);
      });
  // Waits for a first reading, so that a running watchdog is stopped.
  ASSERT_TRUE(ticked.Take(*base::Context::Background(), 10s));
  wd.reset();
  EXPECT_EQ(fired.load(), 0);
  EXPECT_GE(ticks.load(), 1);
}

}  // namespace
}  // namespace tessaro::cmd
