// Hellos waiting for their proof: found by client nonce and by ID, bounded
// (the oldest makes room), and gone a fixed time after the first hello
// however often it is repeated.
#include "relay/dataplane/pending_sessions.h"

#include <gtest/gtest.h>

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;

const base::MonoTime pendingEpoch = base::MonoTime{} + 1000s;

std::shared_ptr<pendingSession> pendingEntry(uint64_t id, base::MonoTime at) {
  auto p = std::make_shared<pendingSession>();
  p->id = id;
  p->clientNonce.fill(static_cast<uint8_t>(id));
  p->createdAt = at;
  return p;
}

std::array<uint8_t, 16> nonceOf(uint64_t id) {
  std::array<uint8_t, 16> n;
  n.fill(static_cast<uint8_t>(id));
  return n;
}

TEST(PendingSessionsTest, FoundByNonceAndByIDUntilTakenOnce) {
  PendingSessions p(4, 30s);
  p.Add(pendingEntry(7, pendingEpoch), pendingEpoch);
  ASSERT_NE(p.FindByNonce(nonceOf(7), pendingEpoch + 1s), nullptr);
  EXPECT_EQ(p.FindByNonce(nonceOf(7), pendingEpoch + 1s)->id, 7u);
  EXPECT_EQ(p.FindByNonce(nonceOf(8), pendingEpoch + 1s), nullptr);
  EXPECT_EQ(p.FindByID(7, pendingEpoch + 1s)->id, 7u);
  EXPECT_TRUE(p.HasID(7));
  EXPECT_EQ(p.Take(7, pendingEpoch + 2s)->id, 7u);
  EXPECT_EQ(p.Take(7, pendingEpoch + 2s), nullptr);
  EXPECT_EQ(p.Size(), 0u);
}

TEST(PendingSessionsTest, TheOldestMakesRoomWhenFull) {
  PendingSessions p(3, 30s);
  for (uint64_t id = 1; id <= 5; ++id)
    p.Add(pendingEntry(id, pendingEpoch + std::chrono::seconds(id)), pendingEpoch + std::chrono::seconds(id));
  EXPECT_EQ(p.Size(), 3u);
  EXPECT_EQ(p.FindByID(1, pendingEpoch + 6s), nullptr);
  EXPECT_EQ(p.FindByID(2, pendingEpoch + 6s), nullptr);
  EXPECT_NE(p.FindByID(5, pendingEpoch + 6s), nullptr);
}

TEST(PendingSessionsTest, AnEntryLivesAFixedTimeFromItsFirstHello) {
  PendingSessions p(4, 30s);
  p.Add(pendingEntry(1, pendingEpoch), pendingEpoch);
  // Finding it again (a repeated hello) does not renew it.
  for (auto at : {1s, 10s, 29s}) EXPECT_NE(p.FindByNonce(nonceOf(1), pendingEpoch + at), nullptr);
  EXPECT_EQ(p.FindByNonce(nonceOf(1), pendingEpoch + 30s), nullptr);
  EXPECT_EQ(p.Take(1, pendingEpoch + 30s), nullptr);
  EXPECT_EQ(p.Size(), 0u);
}

}  // namespace
}  // namespace tessaro::relay
