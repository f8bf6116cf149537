/*
 * Checks a packet ring that numbers payloads from 0 and finds them again by 16-bit sequence number
 * while they are young enough. Each test stores through StoreOwned, then asks for packets by
 * number with an explicit time, so nothing waits on a real clock. A payload stops being found when
 * its slot is reused 4096 stores later, when it grows too old, or when Reset clears the ring.
 */
#include "protocol/media_ring.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tessaro::protocol {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

// Spreads the low 24 bits over three bytes so that packets sharing a slot still differ: 10 gives
// 00 00 0A and 4106 gives 00 10 0A.
Bytes tagged(uint32_t n) {
  return {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

TEST(MediaRingBuffer, LookupHonoursAgeLimit) {
  struct Case {
    const char* name;
    base::Duration age;
    base::Duration maxAge;
    bool found;
  };
  // The limit is inclusive, and a limit of zero or less is replaced by 400 ms. A store time ahead
  // of the clock gives a negative age, which counts as fresh.
  const Case cases[] = {
      {"fresh", 10ms, 200ms, true},
      {"exactly at the limit", 200ms, 200ms, true},
      {"stored 250 ms earlier, asked with 200 ms", 250ms, 200ms, false},
      {"zero limit means 400 ms: inside", 400ms, 0ms, true},
      {"zero limit means 400 ms: outside", 401ms, 0ms, false},
      {"negative limit means 400 ms", 399ms, -5ms, true},
      {"clock before the store time", -1s, 200ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaRingBuffer ring;
    uint16_t seq = ring.StoreOwned(tagged(7), kT0);
    auto got = ring.Lookup(seq, kT0 + c.age, c.maxAge);
    ASSERT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), tagged(7));
    }
  }
}

TEST(MediaRingBuffer, NumbersPacketsAndForgetsThoseOverwritten) {
  MediaRingBuffer ring;
  EXPECT_FALSE(ring.Lookup(0, kT0, 1s).has_value());  // never stored
  for (uint32_t i = 0; i < 4096 + 10; ++i)
    ASSERT_EQ(ring.StoreOwned(tagged(i), kT0), static_cast<uint16_t>(i));
  EXPECT_EQ(ring.NextSeq(), 4106);
  // Sequences 0..9 share slots with 4096..4105 and are gone.
  for (uint16_t s : {0, 9}) EXPECT_FALSE(ring.Lookup(s, kT0, 1s).has_value()) << s;
  for (uint32_t s : {10u, 4095u, 4096u, 4105u}) {
    auto got = ring.Lookup(static_cast<uint16_t>(s), kT0, 1s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_EQ(Bytes(got->begin(), got->end()), tagged(s));
  }
  // Not yet stored, though its slot holds 10.
  EXPECT_FALSE(ring.Lookup(4106, kT0, 1s).has_value());
}

TEST(MediaRingBuffer, SequenceWrapsAtSixteenBits) {
  MediaRingBuffer ring;
  // An empty payload still takes a number and counts as stored, which is why 65535 is found at the
  // end.
  for (uint32_t i = 0; i < 65536; ++i) ring.StoreOwned(Bytes{}, kT0);
  EXPECT_EQ(ring.NextSeq(), 0);
  EXPECT_EQ(ring.StoreOwned(tagged(1), kT0 + 1ms), 0);
  auto got = ring.Lookup(0, kT0 + 1ms, 1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Bytes(got->begin(), got->end()), tagged(1));
  EXPECT_TRUE(ring.Lookup(65535, kT0, 1s).has_value());
}

TEST(MediaRingBuffer, ResetForgetsEverything) {
  MediaRingBuffer ring;
  for (int i = 0; i < 5; ++i) ring.StoreOwned(tagged(i), kT0);
  ring.Reset();
  EXPECT_EQ(ring.NextSeq(), 0);
  for (uint16_t s = 0; s < 5; ++s) EXPECT_FALSE(ring.Lookup(s, kT0, 1s).has_value());
  EXPECT_EQ(ring.StoreOwned(tagged(9), kT0), 0);
}

TEST(MediaRingBuffer, RetentionLetsGoOfOldPayloadsSoMemoryFollowsTheRate) {
  struct Case {
    const char* name;
    base::Duration interval;  // between stores
    size_t held;              // payloads kept after 1,000 stores
  };
  // 200 ms at 1 ms spacing keeps 201 packets; at 10 ms, 21; at 100 µs the
  // 4096 slots bound it before the age does.
  const Case cases[] = {{"1 ms apart", 1ms, 201}, {"10 ms apart", 10ms, 21}, {"100 us apart", 100us, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaRingBuffer ring(200ms);
    base::MonoTime t = kT0;
    for (uint32_t i = 0; i < 1000; ++i, t += c.interval) ring.StoreOwned(Bytes(100, 1), t);
    // The loop steps t once past the last store; stepping back gives the newest packet an age of
    // zero.
    t -= c.interval;
    EXPECT_EQ(ring.HeldPackets(), c.held);
    EXPECT_EQ(ring.HeldBytes(), c.held * 100);
    // At 1 ms spacing the last store is at 999 ms, so packet 799 is exactly 200 ms old and still
    // held: 799 to 999 is 201 packets. At 100 µs the whole run spans 99.9 ms, so nothing ages out
    // and there is no earlier packet to test.
    uint16_t newest = 999, oldestKept = static_cast<uint16_t>(1000 - c.held);
    EXPECT_TRUE(ring.Lookup(newest, t, 200ms).has_value());
    EXPECT_TRUE(ring.Lookup(oldestKept, t, 1s).has_value());
    if (oldestKept > 0) {
      EXPECT_FALSE(ring.Lookup(oldestKept - 1, t, 1s).has_value()) << "let go, though the caller allows 1 s";
    }
  }
}

TEST(MediaRingBuffer, SharedPayloadSurvivesReset) {
  MediaRingBuffer ring(200ms);
  uint16_t seq = ring.StoreOwned(tagged(5), kT0);
  PacketBuffer held = ring.LookupBuffer(seq, kT0, 200ms);
  ASSERT_TRUE(held);
  ring.Reset();
  EXPECT_FALSE(ring.LookupBuffer(seq, kT0, 200ms));
  // The handle keeps the bytes readable on its own, while the ring no longer finds or counts the
  // packet.
  EXPECT_EQ(Bytes(held.view().begin(), held.view().end()), tagged(5));
  EXPECT_EQ(ring.HeldPackets(), 0u);
}

}  // namespace
}  // namespace tessaro::protocol
