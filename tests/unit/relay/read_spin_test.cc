// The console pump's read spin, driven with made-up times: it never spins
// before media or after the stream stops, spins within a burst, sleeps
// between the bursts of a regular stream and spins again just before the
// next is due (also when bursts come late or are read late), and never lets
// more pumps spin than the relay has slots for.
#include "relay/read_spin.h"

#include <gtest/gtest.h>

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;
using duration = ReadSpinner::duration;

const base::MonoTime spinEpoch = base::MonoTime{} + 1000s;

// A stream of bursts every `period`, `count` bursts from spinEpoch.
void feedBursts(ReadSpinner& s, duration period, int count) {
  for (int i = 0; i < count; ++i) {
    s.onDatagram(spinEpoch + period * i, spinEpoch + period * i);
    s.onDatagram(spinEpoch + period * i + 20us, spinEpoch + period * i + 20us);
  }
}

TEST(ReadSpinTest, AskWhenTheSocketIsEmpty) {
  struct step {
    const char* name;
    int bursts;          // every 1 ms, from spinEpoch
    duration sinceLast;  // after the last datagram of the last burst
    duration want;       // zero: spin; kUntilReadable; or a timed sleep
  };
  constexpr duration until = ReadSpinner::kUntilReadable;
  const duration lastBurst = 20us;
  const step steps[] = {
      {"before any media", 0, 0us, until},
      {"within a burst", 3, 30us, duration::zero()},
      // The next burst is due 1 ms after the last one began: sleep until
      // kSpinLead before it, then spin until kSpinLate past it.
      {"between bursts", 3, 100us, 1000us - kSpinLead - lastBurst - 100us},
      {"just before the next burst", 3, 1000us - lastBurst - 100us, duration::zero()},
      {"just past the next burst", 3, 1000us - lastBurst + 200us, duration::zero()},
      {"the next burst is late", 3, 1000us - lastBurst + kSpinLate + 10us, until},
      // One burst gives no period: spin for the window after it.
      {"first burst, within the window", 1, 1500us, duration::zero()},
      {"first burst, past the window", 1, kReadSpinWindow + 10us, until},
  };
  for (const auto& st : steps) {
    ReadSpinSlots slots(1);
    ReadSpinner s(&slots);
    feedBursts(s, 1ms, st.bursts);
    base::MonoTime last = spinEpoch + 1ms * (st.bursts - 1) + lastBurst;
    if (st.bursts == 0) last = spinEpoch;
    EXPECT_EQ(s.onEmpty(last + st.sinceLast), st.want) << st.name;
    EXPECT_EQ(slots.inUse(), st.want == duration::zero() ? 1 : 0) << st.name;
  }
}

// A pump that slept through a burst is woken late by the socket, and a pass
// of several datagrams takes a while to seal and send. The next burst is
// predicted from the read, so the spin is on before that burst arrives
// instead of starting after it.
TEST(ReadSpinTest, ABurstReadLateAndHandledSlowlyStillFindsTheSpinOnForTheNext) {
  ReadSpinSlots slots(1);
  ReadSpinner s(&slots);
  const duration late = 80us, handling = 100us;
  for (int i = 0; i < 3; ++i) {
    base::MonoTime arrival = spinEpoch + 1ms * i;
    s.onDatagram(arrival + late, arrival + late + handling, 5);
  }
  base::MonoTime next = spinEpoch + 3ms;
  EXPECT_GT(s.onEmpty(spinEpoch + 2ms + late + handling + 100us), duration::zero());
  EXPECT_EQ(s.onEmpty(next - 20us), duration::zero());
  EXPECT_EQ(s.onEmpty(next - 10us), duration::zero());
}

// A sender that sleeps between bursts wakes late now and then: here every
// other burst comes 300 µs late, past the spin's window. The late ones do
// not drag the expectation with them, so the on-time bursts find the pump
// spinning.
TEST(ReadSpinTest, BurstsThatWanderLateDoNotMoveTheExpectation) {
  ReadSpinSlots slots(1);
  ReadSpinner s(&slots);
  const duration lateBy = 300us;
  for (int i = 0; i < 10; ++i) {
    base::MonoTime at = spinEpoch + 1ms * i + (i % 2 == 1 ? lateBy : 0us);
    s.onDatagram(at, at + 20us, 5);
  }
  base::MonoTime lastLate = spinEpoch + 9ms + lateBy;
  base::MonoTime nextOnTime = spinEpoch + 10ms;
  EXPECT_GT(s.onEmpty(lastLate + 200us), duration::zero());
  EXPECT_EQ(s.onEmpty(nextOnTime - 20us), duration::zero());
  EXPECT_EQ(s.onEmpty(nextOnTime - 10us), duration::zero());
}

TEST(ReadSpinTest, APausedStreamIsNotPredicted) {
  ReadSpinSlots slots(1);
  ReadSpinner s(&slots);
  feedBursts(s, kMaxPeriod + 5ms, 2);
  base::MonoTime last = spinEpoch + kMaxPeriod + 5ms + 20us;
  EXPECT_EQ(s.onEmpty(last + 1ms), duration::zero());
  EXPECT_EQ(s.onEmpty(last + kReadSpinWindow + 1us), ReadSpinner::kUntilReadable);
  EXPECT_EQ(slots.inUse(), 0);
}

TEST(ReadSpinTest, AHeavyStreamIsNotSpunFor) {
  struct Case {
    const char* name;
    int perBurst;  // datagrams in each 1 ms burst
    bool spins;
  };
  const Case cases[] = {
      {"5,000 a second", 5, true}, {"20,000 a second", 20, true}, {"60,000 a second", 60, false}};
  for (const auto& c : cases) {
    for (auto after : {10us, 900us}) {  // within the last burst, before the next
      ReadSpinSlots slots(1);
      ReadSpinner s(&slots);
      for (int b = 0; b < 3; ++b) s.onDatagram(spinEpoch + 1ms * b, spinEpoch + 1ms * b, c.perBurst);
      EXPECT_EQ(s.onEmpty(spinEpoch + 2ms + after) == duration::zero(), c.spins)
          << c.name << ", " << after.count() << " µs after the last burst";
    }
  }
}

TEST(ReadSpinTest, ASpinThatLostItsProcessorSleepsUntilTheNextDatagram) {
  ReadSpinSlots slots(1);
  ReadSpinner s(&slots);
  s.onDatagram(spinEpoch, spinEpoch);
  EXPECT_EQ(s.onEmpty(spinEpoch + 10us), duration::zero());
  EXPECT_EQ(s.onEmpty(spinEpoch + 20us), duration::zero());
  // The next round comes late: the thread was not running in between.
  EXPECT_EQ(s.onEmpty(spinEpoch + 20us + kSpinPreempted + 1us), ReadSpinner::kUntilReadable);
  EXPECT_EQ(slots.inUse(), 0);
  EXPECT_EQ(s.onEmpty(spinEpoch + 100us), ReadSpinner::kUntilReadable);
  s.onDatagram(spinEpoch + 200us, spinEpoch + 200us);
  EXPECT_EQ(s.onEmpty(spinEpoch + 210us), duration::zero());
}

TEST(ReadSpinTest, OnlyAsManyPumpsSpinAsThereAreSlotsAndSleepingGivesTheSlotBack) {
  ReadSpinSlots slots(1);
  ReadSpinner a(&slots), b(&slots);
  a.onDatagram(spinEpoch, spinEpoch);
  b.onDatagram(spinEpoch, spinEpoch);
  EXPECT_EQ(a.onEmpty(spinEpoch + 10us), duration::zero());
  EXPECT_EQ(b.onEmpty(spinEpoch + 10us), ReadSpinner::kUntilReadable);
  EXPECT_FALSE(b.spinning());
  // a's stream stops: its slot goes to b.
  EXPECT_EQ(a.onEmpty(spinEpoch + kReadSpinWindow + 1us), ReadSpinner::kUntilReadable);
  EXPECT_EQ(b.onEmpty(spinEpoch + 20us), duration::zero());
  EXPECT_EQ(slots.inUse(), 1);
  {
    ReadSpinner c(&slots);  // a pump that ends gives its slot back
  }
  b.stop();
  EXPECT_EQ(slots.inUse(), 0);

  ReadSpinner never(nullptr);
  never.onDatagram(spinEpoch, spinEpoch);
  EXPECT_EQ(never.onEmpty(spinEpoch + 1us), ReadSpinner::kUntilReadable);
  ReadSpinSlots none(0);
  ReadSpinner noSlots(&none);
  noSlots.onDatagram(spinEpoch, spinEpoch);
  EXPECT_EQ(noSlots.onEmpty(spinEpoch + 1us), ReadSpinner::kUntilReadable);
}

}  // namespace
}  // namespace tessaro::relay
