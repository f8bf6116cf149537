// The session rounds run only while a session is admitted: the ticker parks
// with no deadline when the count falls to zero, runs the rate round on each
// edge so the reported rate starts and ends with the sessions, and its task
// ends with its stop whether armed or parked.
#include "relay/dataplane/session_ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace tessaro::relay {
namespace {

struct tickerRun {
  SessionTicker ticker;
  std::atomic<int> retransmits{0};
  std::atomic<int> throughputs{0};
  std::pair<base::ContextPtr, base::CancelFunc> stop = base::WithCancel(base::Context::Background());
  std::thread task;

  void start() {
    task = std::thread([this] {
      ticker.Run(*stop.first, {[this] { ++retransmits; }, [this] { ++throughputs; }});
    });
  }
  ~tickerRun() {
    stop.second();
    if (task.joinable()) task.join();
  }
};

TEST(SessionTickerTest, ArmedExactlyWhileSessionsAreCounted) {
  SessionTicker t;
  EXPECT_FALSE(t.Armed());
  for (auto [count, armed] : std::vector<std::pair<size_t, bool>>{
           {1, true}, {3, true}, {0, false}, {0, false}, {2, true}, {0, false}}) {
    t.SessionCountChanged(count);
    EXPECT_EQ(t.Armed(), armed) << count;
  }
}

TEST(SessionTickerTest, RoundsRunWhileArmedAndTheTickerParksWhenDisarmed) {
  tickerRun r;
  r.start();
  ASSERT_TRUE(testing::eventually([&] { return r.ticker.Parked(); }));
  EXPECT_EQ(r.retransmits.load(), 0);
  EXPECT_EQ(r.throughputs.load(), 0);

  r.ticker.SessionCountChanged(1);
  ASSERT_TRUE(testing::eventually([&] { return r.retransmits.load() >= 3; }));
  EXPECT_FALSE(r.ticker.Parked());
  EXPECT_GE(r.throughputs.load(), 1);  // the window starts with the session

  r.ticker.SessionCountChanged(0);
  ASSERT_TRUE(testing::eventually([&] { return r.ticker.Parked(); }));
  int retransmits = r.retransmits.load();
  int throughputs = r.throughputs.load();
  EXPECT_GE(throughputs, 2);  // and is closed when the last one ends

  // Armed again, the rounds resume; stopping ends the task while armed.
  r.ticker.SessionCountChanged(2);
  ASSERT_TRUE(testing::eventually([&] { return r.retransmits.load() > retransmits; }));
  EXPECT_GT(r.throughputs.load(), throughputs);
  r.stop.second();
  r.task.join();
  EXPECT_FALSE(r.ticker.Parked());
}

TEST(SessionTickerTest, StopEndsAParkedTicker) {
  tickerRun r;
  r.start();
  ASSERT_TRUE(testing::eventually([&] { return r.ticker.Parked(); }));
  r.stop.second();
  r.task.join();
  EXPECT_EQ(r.retransmits.load(), 0);
}

}  // namespace
}  // namespace tessaro::relay
