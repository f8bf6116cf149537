// The session table: which sessions an admission displaces (all of them at
// a limit of one, otherwise the least recently heard, the earliest
// connected among equals, until one place is free), IDs held by admitted and
// pending sessions alike, and the ticker armed exactly while a session is
// admitted.
#include "relay/dataplane/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;

const base::MonoTime tableEpoch = base::MonoTime{} + 1000s;

// A session with this ID, heard last and connected at these offsets.
std::shared_ptr<sessionState> session(uint64_t id, int heardSec, int connectedSec) {
  auto s = std::make_shared<sessionState>();
  s->id = id;
  s->lastHeard = tableEpoch + std::chrono::seconds(heardSec);
  s->connectedAt = tableEpoch + std::chrono::seconds(connectedSec);
  return s;
}

std::vector<uint64_t> ids(std::vector<std::shared_ptr<sessionState>> v) {
  std::vector<uint64_t> out;
  for (auto& s : v) out.push_back(s->id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionTableTest, AnAdmissionDisplacesTheLeastRecentlyHeardUntilThereIsRoom) {
  // IDs 1..4: 1 heard at 10 s, 2 at 5 s, 3 at 5 s but connected earlier than
  // 2, 4 at 20 s.
  struct {
    int limit;
    std::vector<uint64_t> displaced;
  } cases[] = {
      {0, {1, 2, 3, 4}}, {1, {1, 2, 3, 4}}, {2, {1, 2, 3}}, {3, {2, 3}}, {4, {3}}, {5, {}}, {16, {}},
  };
  SessionTable t(4, 30s);
  t.Admit(session(1, 10, 0));
  t.Admit(session(2, 5, 2));
  t.Admit(session(3, 5, 1));
  t.Admit(session(4, 20, 3));
  for (const auto& c : cases) EXPECT_EQ(ids(t.ToDisplace(c.limit)), c.displaced) << "limit " << c.limit;
  EXPECT_EQ(t.Size(), 4u);  // choosing removes nothing
  EXPECT_TRUE(SessionTable(4, 30s).ToDisplace(1).empty());
}

TEST(SessionTableTest, TheTickerIsArmedExactlyWhileASessionIsAdmitted) {
  SessionTable t(4, 30s);
  EXPECT_FALSE(t.Ticker().Armed());
  t.Admit(session(7, 0, 0));
  t.Admit(session(8, 0, 0));
  EXPECT_TRUE(t.Ticker().Armed());
  EXPECT_EQ(t.Remove(7)->id, 7u);
  EXPECT_EQ(t.Remove(7), nullptr);
  EXPECT_TRUE(t.Ticker().Armed());
  EXPECT_EQ(t.Find(8)->id, 8u);
  EXPECT_EQ(t.Get(7), nullptr);
  t.Remove(8);
  EXPECT_FALSE(t.Ticker().Armed());
  EXPECT_TRUE(t.Empty());

  // A pending hello holds its ID but arms nothing.
  auto p = std::make_shared<pendingSession>();
  p->id = 9;
  p->createdAt = tableEpoch;
  t.Pending().Add(p, tableEpoch);
  EXPECT_TRUE(t.IDInUse(9));
  EXPECT_FALSE(t.IDInUse(8));
  EXPECT_FALSE(t.Ticker().Armed());
  t.Admit(session(8, 0, 0));
  EXPECT_TRUE(t.IDInUse(8));
}

}  // namespace
}  // namespace tessaro::relay
