// Shared packet buffers: handles share bytes without copying, a slot goes
// back to its pool with its last handle (even after the pool is gone), and
// handles dropped on other threads are safe.
#include "protocol/packet_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessaro::protocol {
namespace {

TEST(PacketPool, SlotsAreSharedAndComeBackWithTheLastHandle) {
  PacketPool pool(4);
  PacketBuffer a = pool.Acquire();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), PacketPool::kSlotCapacity);
  a.data()[0] = 42;
  a.setSize(1);
  PacketBuffer b = a;  // the ring's handle
  EXPECT_EQ(b.data(), a.data());
  EXPECT_EQ(pool.SlotCount(), 4u);
  EXPECT_EQ(pool.FreeCount(), 3u);
  a.reset();
  EXPECT_EQ(pool.FreeCount(), 3u);
  EXPECT_EQ(b.view()[0], 42);
  b.reset();
  EXPECT_EQ(pool.FreeCount(), 4u);

  // A steady flow reuses the same slots: the pool stops growing.
  std::vector<PacketBuffer> held;
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 6; ++i) held.push_back(pool.Acquire());
    held.clear();
  }
  EXPECT_EQ(pool.SlotCount(), 8u);
}

TEST(PacketPool, HandlesOutliveThePoolAndMayBeDroppedOnAnyThread) {
  std::vector<PacketBuffer> handles;
  {
    PacketPool pool(16);
    for (int i = 0; i < 64; ++i) {
      PacketBuffer p = pool.Acquire();
      p.data()[0] = static_cast<uint8_t>(i);
      p.setSize(1);
      handles.push_back(p);
      handles.push_back(std::move(p));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<PacketBuffer> mine(handles.begin() + t * 32, handles.begin() + (t + 1) * 32);
    threads.emplace_back([mine = std::move(mine)]() mutable {
      for (auto& h : mine) EXPECT_EQ(h.size(), 1u);
      mine.clear();
    });
  }
  handles.clear();
  for (auto& t : threads) t.join();
}

TEST(PacketBuffer, HeapCopyHasHeadroomInFrontOfThePayload) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  PacketBuffer p = PacketBuffer::Copy(bytes);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(base::Bytes(p.view().begin(), p.view().end()), base::Bytes({1, 2, 3, 4, 5}));
  uint8_t* head = p.headroom(kPacketHeadroom);
  for (size_t i = 0; i < kPacketHeadroom; ++i) head[i] = 0xEE;
  EXPECT_EQ(p.view()[0], 1);
  EXPECT_EQ(PacketBuffer::Copy({}).size(), 0u);
}

}  // namespace
}  // namespace tessaro::protocol
