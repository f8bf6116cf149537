// A task group that lives as long as a relay run: finished threads must not
// pile up while it goes on.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"

namespace tessaro::base {
namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

size_t mapCount() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

TEST(TaskGroup, FinishedThreadsAreReapedWhileTheGroupGoesOn) {
  constexpr int kTasks = 10000;
  constexpr int kInFlight = 8;
  constexpr int kWarmUp = 500;
  TaskGroup group;
  // A long task keeps the group busy, as the read loops of a run do: no
  // Wait happens until the end.
  auto [stop, cancel] = WithCancel(Context::Background());
  group.Go("long", [ctx = stop] { ctx->Wait(); });

  std::atomic<int> done{0};
  size_t threadsAfterWarmUp = 0;
  size_t mapsAfterWarmUp = 0;
  size_t maxThreads = 0;
  for (int i = 0; i < kTasks; ++i) {
    while (i - done.load() >= kInFlight) std::this_thread::yield();
    ASSERT_TRUE(group.Go("short", [&] { done.fetch_add(1); }));
    if (i == kWarmUp) {
      while (done.load() < i + 1) std::this_thread::yield();
      threadsAfterWarmUp = threadCount();
      mapsAfterWarmUp = mapCount();
    }
    if (i > kWarmUp && i % 500 == 0) maxThreads = std::max(maxThreads, threadCount());
  }
  while (done.load() < kTasks) std::this_thread::yield();
  // A thread that has returned from its task may still be leaving; give
  // the last few a moment.
  std::this_thread::sleep_for(50ms);
  size_t threadsAtEnd = threadCount();
  size_t mapsAtEnd = mapCount();
  EXPECT_EQ(group.Running(), 1);
  // Unjoined threads keep their stacks mapped: 9,500 of them would add
  // thousands of maps.
  // A thread whose task has ended may still be on its way out while new
  // ones start, hence the slack over the tasks in flight; a thousand
  // lingering threads would not fit in it.
  constexpr size_t kSlack = 64;
  EXPECT_LE(mapsAtEnd, mapsAfterWarmUp + kSlack) << "maps after warm-up " << mapsAfterWarmUp;
  EXPECT_LE(threadsAtEnd, threadsAfterWarmUp + kSlack);
  EXPECT_LE(maxThreads, threadsAfterWarmUp + kSlack);
  cancel();
  group.Wait();
  EXPECT_EQ(group.Running(), 0);
}

}  // namespace
}  // namespace tessaro::base
