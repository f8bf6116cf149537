/*
 * Drives AdaptiveFECController with link reports and NACKs and checks which protection level, XOR
 * settings and Reed-Solomon settings follow. Update and NoteNack both move one level between 0 and
 * 3 and return the XOR settings, while CurrentRSConfig takes a time because its answer also
 * depends on how long ago something happened. Times are passed in as offsets from kT0, so hold
 * periods are tested to the millisecond without waiting. The level, burst memory, RTT baseline and
 * brake live in the controller, so the order of calls within a case matters.
 */
#include "protocol/adaptive_fec.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "test_support.h"

namespace tessaro::protocol {
namespace {

using namespace std::chrono_literals;

// Arguments are positional and default to zero, so report(0, 0, 0, 80) is a loss-free report whose
// one measurement is an RTT of 80.
LinkFeedback report(uint16_t loss, uint16_t events = 0, uint16_t owd = 0, uint16_t rtt = 0,
                    uint16_t burst = 0, uint16_t recovered = 0) {
  LinkFeedback fb;
  fb.LossRate = loss;
  fb.LossEvents = events;
  fb.OWD = owd;
  fb.RTT = rtt;
  fb.BurstLength = burst;
  fb.FECRecovered = recovered;
  return fb;
}

const RSFECConfig kRSOff{};
// A source count of 0 leaves ordinary packets unprotected, while keyframes still get 2 parity
// packets for each 10.
const RSFECConfig kRSKeyframeOnly{0, 0, 10, 2, true};

TEST(AdaptiveFEC, LevelsMapToEncoderSettings) {
  struct Case {
    const char* name;
    int nack;  // a NACK of this many sequences from a fresh controller
    LinkFeedback fb;
    int level;
    FECConfig xorConfig;
    RSFECConfig rs;
  };
  // The XOR settings are group size and stride; the Reed-Solomon ones are sources and parity, the
  // same pair for keyframes, and the boost flag. The stride follows the burst length up to a limit
  // set by the level: a burst of 9 at level 2 gives 3, and a NACK of 3 at level 1 gives 2. At
  // level 3 a burst of 3 also shortens the Reed-Solomon block from 8 to 6.
  const Case cases[] = {
      {"loss 5 raises to 1", 0, report(5), 1, {10, 1}, {12, 1, 10, 2, true}},
      {"recovered packets count as loss", 0, report(0, 0, 0, 0, 0, 1), 1, {10, 1}, {12, 1, 10, 2, true}},
      {"loss events count as loss", 0, report(0, 3), 1, {10, 1}, {12, 1, 10, 2, true}},
      {"level 1 with bursts of 2", 0, report(5, 0, 0, 0, 2), 1, {10, 2}, {12, 1, 10, 2, true}},
      {"loss 25 raises to 2", 0, report(25), 2, {6, 2}, {8, 2, 8, 3, true}},
      {"level 2 with bursts of 3", 0, report(25, 0, 0, 0, 9), 2, {6, 3}, {8, 2, 8, 3, true}},
      {"loss 60 raises to 3", 0, report(60), 3, {4, 2}, {8, 3, 6, 4, true}},
      {"level 3 with bursts of 3", 0, report(60, 0, 0, 0, 3), 3, {4, 3}, {6, 3, 6, 4, true}},
      {"loss 2 stays off", 0, report(2), 0, {0, 1}, kRSOff},
      {"nack of 1", 1, {}, 1, {10, 1}, {12, 1, 10, 2, true}},
      {"nack of 3", 3, {}, 1, {10, 2}, {12, 1, 10, 2, true}},
      {"nack of 5", 5, {}, 2, {6, 3}, {8, 2, 8, 3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveFECController f;
    FECConfig got = c.nack > 0 ? f.NoteNack(c.nack, kT0) : f.Update(c.fb, kT0);
    EXPECT_EQ(f.Level(), c.level);
    EXPECT_EQ(got, c.xorConfig);
    EXPECT_EQ(f.CurrentConfig(), c.xorConfig);
    EXPECT_EQ(f.CurrentRSConfig(kT0), c.rs);
  }
}

TEST(AdaptiveFEC, LevelIsNeverLoweredByLoss) {
  AdaptiveFECController f;
  f.Update(report(60), kT0);
  // Loss 5 on a fresh controller means level 1, but here it must leave level 3 alone.
  f.Update(report(5), kT0 + 1s);
  f.NoteNack(1, kT0 + 2s);
  EXPECT_EQ(f.Level(), 3);
  // A NACK of zero sequences changes nothing and simply returns the current settings.
  EXPECT_EQ(f.NoteNack(0, kT0 + 3s), (FECConfig{4, 2}));
}

TEST(AdaptiveFEC, StepsDownAfterQuietPeriods) {
  struct Step {
    base::Duration at;
    int level;
    RSFECConfig rs;
  };
  struct Case {
    const char* name;
    LinkFeedback first;
    std::vector<Step> steps;  // quiet reports
  };
  // One level is given up for each 3 s of quiet. Keyframe-only protection lasts until 5 s after
  // the lossy report at kT0, the 5000 ms step included. The second case reaches level 0 at 9 s,
  // past that point, and so goes straight to off.
  const Case cases[] = {
      {"from level 1",
       report(5),
       {{2900ms, 1, {12, 1, 10, 2, true}},
        {3000ms, 0, kRSKeyframeOnly},
        {4000ms, 0, kRSKeyframeOnly},
        {5000ms, 0, kRSKeyframeOnly},
        {5001ms, 0, kRSOff}}},
      {"from level 3, one step per 3 s",
       report(60),
       {{1s, 3, {8, 3, 6, 4, true}},
        {2s, 3, {8, 3, 6, 4, true}},
        {3s, 2, {8, 2, 8, 3, true}},
        {4s, 2, {8, 2, 8, 3, true}},
        {5s, 2, {8, 2, 8, 3, true}},
        {6s, 1, {12, 1, 10, 2, true}},
        {7s, 1, {12, 1, 10, 2, true}},
        {8s, 1, {12, 1, 10, 2, true}},
        {9s, 0, kRSOff}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveFECController f;
    f.Update(c.first, kT0);
    for (const Step& s : c.steps) {
      f.Update(report(0), kT0 + s.at);
      EXPECT_EQ(f.Level(), s.level) << "at " << s.at / 1ms << " ms";
      EXPECT_EQ(f.CurrentRSConfig(kT0 + s.at), s.rs) << "at " << s.at / 1ms << " ms";
    }
  }
}

TEST(AdaptiveFEC, LeavingLevelOneForgetsBursts) {
  AdaptiveFECController f;
  f.Update(report(25, 0, 0, 0, 3), kT0);
  EXPECT_EQ(f.CurrentConfig(), (FECConfig{6, 3}));
  f.Update(report(0), kT0 + 3s);
  EXPECT_EQ(f.CurrentConfig(), (FECConfig{10, 2}));  // burst memory kept at level 1
  // This step reaches level 0, which clears the burst memory. Otherwise the loss one second later
  // would bring back stride 2.
  f.Update(report(0), kT0 + 6s);
  f.Update(report(5), kT0 + 7s);
  EXPECT_EQ(f.CurrentConfig(), (FECConfig{10, 1}));
}

TEST(AdaptiveFEC, RecognisesCongestion) {
  struct Case {
    const char* name;
    std::vector<LinkFeedback> before;  // earlier reports, 1 s apart
    LinkFeedback fb;
    bool congestion;
  };
  // Rows come in pairs on either side of a limit. Very high loss is enough alone; lower loss needs
  // many loss events or added delay. RTT delay is measured from the smallest earlier sample, so
  // 80, 82, 130 gives 130 - 80 = 50, and the later 82 does not replace the 80.
  const Case cases[] = {
      {"loss 130 with 25 events", {}, report(130, 25), true},
      {"loss 130 with 19 events", {}, report(130, 19), false},
      {"loss 250", {}, report(250), true},
      {"owd 45, loss 20, no events", {}, report(20, 0, 45), true},
      {"owd 45, loss 10, 5 events", {}, report(10, 5, 45), false},
      {"owd 45, loss 10, 8 events", {}, report(10, 8, 45), true},
      {"owd 39", {}, report(100, 19, 39), false},
      {"rtt 80, 82, 130: delay 50, loss 15",
       {report(0, 0, 0, 80), report(0, 0, 0, 82)},
       report(15, 0, 0, 130),
       true},
      {"rtt 80, 82, 130: delay 50, mild loss",
       {report(0, 0, 0, 80), report(0, 0, 0, 82)},
       report(14, 9, 0, 130),
       false},
      {"rtt 80, 129: delay 49", {report(0, 0, 0, 80)}, report(100, 0, 0, 129), false},
      {"first rtt sample has no baseline", {}, report(100, 0, 0, 500), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveFECController f;
    base::MonoTime t = kT0;
    for (const auto& b : c.before) {
      f.Update(b, t);
      t += 1s;
    }
    // Starting from level 2, with no time passing before the probe, a drop to 0 can come only from
    // the congestion rule and not from a quiet period.
    f.NoteNack(5, t);
    ASSERT_EQ(f.Level(), 2);
    FECConfig got = f.Update(c.fb, t);
    if (c.congestion) {
      EXPECT_EQ(got, (FECConfig{0, 1}));
      EXPECT_EQ(f.Level(), 0);
      EXPECT_EQ(f.CurrentRSConfig(t), kRSOff);
    } else {
      // The exact level is left open because a loss of 100 may also raise it.
      EXPECT_GT(f.Level(), 0);
    }
  }
}

TEST(AdaptiveFEC, CongestionBrakeHoldsForOneAndAHalfSeconds) {
  AdaptiveFECController f;
  f.Update(report(130, 25), kT0);
  // A NACK during the brake is ignored, however large, so resends cannot add parity to a congested
  // link.
  EXPECT_EQ(f.NoteNack(10, kT0 + 1499ms), (FECConfig{0, 1}));
  EXPECT_EQ(f.Level(), 0);
  // An ordinary report may raise the level while braked, but Reed-Solomon stays off.
  f.Update(report(5), kT0 + 1s);
  EXPECT_EQ(f.Level(), 1);
  EXPECT_EQ(f.CurrentRSConfig(kT0 + 1499ms), kRSOff);
  // The brake ends exactly at 1500 ms, and the level raised meanwhile takes effect without another
  // report.
  EXPECT_EQ(f.CurrentRSConfig(kT0 + 1500ms), (RSFECConfig{12, 1, 10, 2, true}));
  EXPECT_EQ(f.NoteNack(5, kT0 + 1500ms), (FECConfig{6, 3}));
}

TEST(AdaptiveFEC, RTTBaselineRollsAndResets) {
  struct Case {
    const char* name;
    std::vector<std::pair<base::Duration, uint16_t>> samples;  // quiet reports with an RTT
    bool resetBaseline;                                        // before the probe
    uint16_t probeRTT;                                         // probe: loss 15 with this RTT
    bool congestion;
  };
  // The baseline is the smaller of two minimums, from the current bucket and the one before it.
  // With 80 at 0 s and 120 at 16 s, the 80 still counts and 130 is 50 above it. After a third
  // sample at 32 s the 80 is gone: 169 is 49 above 120, just under the limit.
  const Case cases[] = {
      {"baseline from the same bucket", {{0s, 80}}, false, 130, true},
      {"previous bucket still counts after 15 s", {{0s, 80}, {16s, 120}}, false, 130, true},
      {"a bucket older than 30 s is forgotten", {{0s, 80}, {31s, 120}}, false, 130, false},
      {"two rolls drop the oldest minimum", {{0s, 80}, {16s, 120}, {32s, 125}}, false, 169, false},
      {"reset forgets the baseline", {{0s, 80}}, true, 130, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveFECController f;
    base::MonoTime last = kT0;
    for (auto [at, rtt] : c.samples) {
      last = kT0 + at;
      f.Update(report(0, 0, 0, rtt), last);
    }
    if (c.resetBaseline) f.ResetRTTBaseline();
    // The NACK gives a level to fall from. The probe follows 1 s later, too soon for a quiet step
    // down, so level 0 afterwards means congestion.
    f.NoteNack(1, last);
    f.Update(report(15, 0, 0, c.probeRTT), last + 1s);
    EXPECT_EQ(f.Level() == 0, c.congestion);
  }
}

TEST(AdaptiveFEC, ResetRTTBaselineLiftsTheBrake) {
  AdaptiveFECController f;
  f.Update(report(130, 25), kT0);
  // Forgetting the baseline also ends the brake, so the NACK 1 ms later is acted on instead of
  // ignored.
  f.ResetRTTBaseline();
  EXPECT_EQ(f.NoteNack(5, kT0 + 1ms), (FECConfig{6, 3}));
  f.Reset();
  EXPECT_EQ(f.Level(), 0);
  EXPECT_EQ(f.CurrentConfig(), (FECConfig{0, 1}));
  EXPECT_EQ(f.CurrentRSConfig(kT0 + 1ms), kRSOff);
}

}  // namespace
}  // namespace tessaro::protocol
