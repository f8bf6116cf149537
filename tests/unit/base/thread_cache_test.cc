#include "base/thread_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace tessaro::base {
namespace {

std::atomic<int> made{0};
std::atomic<int> ended{0};

// Holds heap memory, as the relay's per-thread buffers do, and counts itself.
struct scratch {
  std::vector<int> buffer;
  scratch() { ++made; }
  ~scratch() {
    // The buffer must still be this object's own when it goes: with MinGW's
    // thread_local it had been freed by then.
    for (int v : buffer) EXPECT_EQ(v, 7);
    ++ended;
  }
};

// Several per-thread objects on one thread, as the relay's tasks have: with
// MinGW's thread_local in their place the second one's destructor frees freed
// memory and the heap is corrupted.
TEST(ThreadCache, EachThreadHasItsOwnObjectWhichGoesWithTheThread) {
  static ThreadCache<scratch> cache;
  static ThreadCache<std::vector<char>> bytes;
  static ThreadCache<std::vector<int>> ints;
  made = 0;
  ended = 0;
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::vector<const scratch*> seen(kThreads);
  std::atomic<int> arrived{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &seen, &arrived] {
      scratch& s = cache.Get();
      EXPECT_TRUE(s.buffer.empty());
      s.buffer.assign(1000, 7);
      bytes.Get().assign(300, 'x');
      ints.Get().assign(500, 1);
      // The same object on every call of one thread.
      EXPECT_EQ(&cache.Get(), &s);
      seen[i] = &s;
      // Every thread holds its object until all have one.
      ++arrived;
      while (arrived.load() < kThreads) std::this_thread::yield();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), kThreads);
  EXPECT_EQ(ended.load(), kThreads);
  // All alive at once, so none shared.
  std::set<const scratch*> distinct;
  for (int i = 0; i < kThreads; ++i) distinct.insert(seen[i]);
  EXPECT_EQ(distinct.size(), size_t(kThreads));
}

}  // namespace
}  // namespace tessaro::base
