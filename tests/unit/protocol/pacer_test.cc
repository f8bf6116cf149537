#include "protocol/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "protocol/adaptive_fec.h"
#include "test_support.h"

namespace tessaro::protocol {
namespace {

using namespace std::chrono_literals;
using base::Bytes;

// The 0xEE filler cannot be taken for a marker value of 2, so only bytes set through the arguments
// steer the classifier. The pairs in at are index and value; an index past the end throws.
Bytes sized(size_t n, uint8_t first = 0, std::initializer_list<std::pair<size_t, uint8_t>> at = {}) {
  Bytes b(n, 0xEE);
  if (n > 0) b[0] = first;
  for (auto [i, v] : at) b.at(i) = v;
  return b;
}

// A packet whose identity is recoverable from its second byte.
QueuedPacket packet(DownlinkClass kind, uint8_t id, size_t size = 100) {
  // The identity sits at index 1, so a payload is never shorter than two bytes: a requested size
  // of 1 becomes 2.
  QueuedPacket p;
  p.Kind = kind;
  p.Payload.assign(std::max<size_t>(size, 2), 0);
  p.Payload[1] = id;
  return p;
}

std::vector<uint8_t> ids(const std::vector<QueuedPacket>& out) {
  std::vector<uint8_t> v;
  for (const auto& p : out) v.push_back(p.Payload[1]);
  return v;
}

TEST(Classifier, ClassifiesByModeSizeAndHeader) {
  struct Case {
    const char* name;
    StreamClassifierMode mode;
    Bytes payload;
    DownlinkClass want;
  };
  // In PC mode the size test comes first, so 64 bytes starting with 0x80 are control; up to 512
  // bytes, a first byte from 0x80 to 0xBF then means audio. In default mode the low nibble gives
  // the type, and bit 0x10 on an audio packet moves the marker from index 19 to 22. A long-header
  // packet of 22 bytes has no index 22, so it stays plain audio.
  const Case cases[] = {
      {"pc: 64 bytes is control", StreamModePCGame, sized(64, 0x80), DownlinkControl},
      {"pc: rtp 300 is audio", StreamModePCGame, sized(300, 0x80), DownlinkAudio},
      {"pc: rtp upper bound", StreamModePCGame, sized(512, 0xBF), DownlinkAudio},
      {"pc: non-rtp is video", StreamModePCGame, sized(300, 0x47), DownlinkVideo},
      {"pc: above rtp range", StreamModePCGame, sized(300, 0xC0), DownlinkVideo},
      {"pc: rtp 600 is video", StreamModePCGame, sized(600, 0x80), DownlinkVideo},
      {"raw: 96 is control", StreamModeRawUDP, sized(96), DownlinkControl},
      {"raw: 97 is video", StreamModeRawUDP, sized(97), DownlinkVideo},
      {"ps: empty", StreamModeDefault, Bytes{}, DownlinkControl},
      {"ps: video 24", StreamModeDefault, sized(24, 0x02), DownlinkVideo},
      {"ps: video 23", StreamModeDefault, sized(23, 0x02), DownlinkControl},
      {"ps: video type in low nibble only", StreamModeDefault, sized(24, 0xF2), DownlinkVideo},
      {"ps: audio marker at 19", StreamModeDefault, sized(20, 0x03, {{19, 2}}), DownlinkAudioAux},
      {"ps: audio without marker", StreamModeDefault, sized(20, 0x03, {{19, 1}}), DownlinkAudio},
      {"ps: audio 19 bytes", StreamModeDefault, sized(19, 0x03), DownlinkControl},
      {"ps: long header marker at 22", StreamModeDefault, sized(23, 0x13, {{22, 2}}), DownlinkAudioAux},
      {"ps: long header ignores 19", StreamModeDefault, sized(23, 0x13, {{19, 2}}), DownlinkAudio},
      {"ps: long header too short", StreamModeDefault, sized(22, 0x13, {{19, 2}}), DownlinkAudio},
      {"ps: other type", StreamModeDefault, sized(500, 0x05), DownlinkControl},
      {"unknown mode acts as default", static_cast<StreamClassifierMode>(9), sized(24, 0x02), DownlinkVideo},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyDownlinkWithMode(c.payload, c.mode), c.want) << c.name;
}

TEST(Classifier, ParsesModeNames) {
  const std::pair<const char*, StreamClassifierMode> cases[] = {
      {"moonlight", StreamModePCGame}, {" Sunshine\t", StreamModePCGame}, {"APOLLO", StreamModePCGame},
      {"raw", StreamModeRawUDP},       {"UDP", StreamModeRawUDP},         {" generic ", StreamModeRawUDP},
      {"", StreamModeDefault},         {"ps5", StreamModeDefault},        {"moon light", StreamModeDefault},
  };
  // Case and surrounding white space are ignored, but an inner space makes the name unknown, and
  // unknown names fall back to the default mode.
  for (auto [text, want] : cases) EXPECT_EQ(ParseStreamClassifierMode(text), want) << text;
  // The numeric order of the classes matters: values below 4 bypass pacing, and the random test at
  // the end indexes arrays with them.
  for (int k = 0; k < kDownlinkClassCount; ++k) EXPECT_EQ(IsImmediate(static_cast<DownlinkClass>(k)), k < 4);
}

TEST(DownlinkPacer, ImmediatePacketsLeaveByClassThenArrival) {
  DownlinkPacer p(true);
  p.Enqueue(packet(DownlinkVideo, 9), kT0);
  p.Enqueue(packet(DownlinkAudioAux, 1), kT0);
  p.Enqueue(packet(DownlinkControl, 2), kT0);
  p.Enqueue(packet(DownlinkAudio, 3), kT0);
  p.Enqueue(packet(DownlinkControl, 4), kT0);
  p.Enqueue(packet(DownlinkRetransmit, 5), kT0);
  std::vector<QueuedPacket> out;
  p.DequeueDueInto(out, kT0, 3);
  // Both control packets go before the audio packet even though one arrived after it. The limit of
  // 3 counts packets across classes, so the rest stay queued for the next call.
  EXPECT_EQ(ids(out), (std::vector<uint8_t>{2, 4, 3}));
  out.clear();
  p.DequeueDueInto(out, kT0, 0);
  EXPECT_EQ(ids(out), (std::vector<uint8_t>{5, 1, 9}));
  EXPECT_FALSE(p.HasPending());
}

TEST(DownlinkPacer, MaximumZeroMeans128) {
  DownlinkPacer p(false);
  for (int i = 0; i < 200; ++i) p.Enqueue(packet(DownlinkControl, static_cast<uint8_t>(i)), kT0);
  std::vector<QueuedPacket> out;
  EXPECT_EQ(p.DequeueDueInto(out, kT0, 0).size(), 128u);
  // Packets are appended to out, which is not cleared here: the remaining 72 join the first 128. A
  // negative maximum also falls back to 128.
  EXPECT_EQ(p.DequeueDueInto(out, kT0, -5).size(), 200u);
}

TEST(DownlinkPacer, RateFollowsEstimateLossCeilingAndBacklog) {
  struct Case {
    const char* name;
    bool lossy;
    std::optional<uint32_t> ceilingKbps;  // set through two high-delay reports
    size_t backlog;
    double wantRate;
  };
  // The base rate is 1.65 times the 12 Mbit/s starting estimate: 1500000 bytes/s x 1.65 = 2475000;
  // with loss the factor is 1.45. A backlog of 100000 bytes over 10 ms asks for 10000000 bytes/s.
  // Under the ceiling, 30000 bytes would take 26 ms, so the rate gains only 15 percent; 60000
  // bytes would take 52 ms, so the rate rises past the ceiling to drain them in 15 ms.
  const Case cases[] = {
      {"base", false, {}, 0, 2475000},
      {"lossy headroom", true, {}, 0, 2175000},
      {"backlog drains within 10 ms", false, {}, 100000, 10000000},
      {"small backlog absorbed", false, {}, 29000, 2475000},
      // Ceiling 0.92 x 10 Mbit/s = 9.2 Mbit/s = 1150000 bytes/s.
      {"ceiling", false, 10000, 1000, 1150000},
      {"ceiling with backlog under 35 ms", false, 10000, 30000, 1322500},
      {"ceiling with backlog over 35 ms", false, 10000, 60000, 4000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(true);
    p.SetLossy(c.lossy);
    if (c.backlog > 0) p.Enqueue(packet(DownlinkVideo, 0, c.backlog), kT0);
    if (c.ceilingKbps) {
      if (c.backlog == 0) p.Enqueue(packet(DownlinkVideo, 0, 1), kT0);
      LinkFeedback fb;
      // A delay of 45 without loss needs two reports in a row before it cuts, hence the repeated
      // call.
      fb.OWD = 45;
      fb.ReceiveKbps = *c.ceilingKbps;
      p.ApplyLinkFeedback(fb, kT0);
      p.ApplyLinkFeedback(fb, kT0);
      ASSERT_TRUE(p.HasCeiling());
    }
    EXPECT_DOUBLE_EQ(p.effectiveBytesPerSecond(), c.wantRate);
  }
  // The bucket holds 4 ms of the rate, between 2800 and 65536 bytes: 2475000 x 0.004 = 9900, while
  // 100000 x 0.004 = 400 is raised to 2800.
  EXPECT_DOUBLE_EQ(DownlinkPacer::burstCapacityBytes(2475000), 9900);
  EXPECT_DOUBLE_EQ(DownlinkPacer::burstCapacityBytes(100000), 2800);
  EXPECT_DOUBLE_EQ(DownlinkPacer::burstCapacityBytes(1e9), 65536);
}

TEST(DownlinkPacer, TokenBucketReleasesPacedPacketsAtTheRate) {
  DownlinkPacer p(true);
  for (uint8_t i = 0; i < 4; ++i) p.Enqueue(packet(DownlinkVideo, i, 1200), kT0);
  std::vector<QueuedPacket> out;
  // 2800 initial tokens pay for two packets.
  EXPECT_EQ(ids(p.DequeueDueInto(out, kT0, 128)), (std::vector<uint8_t>{0, 1}));
  EXPECT_DOUBLE_EQ(p.TokensBytes(), 400);
  // 800 missing tokens at 2475000 bytes/s is 0.32 ms, raised to the 1 ms floor.
  auto wake = p.NextWakeDelay(kT0);
  EXPECT_TRUE(wake.Pending);
  EXPECT_EQ(wake.Delay, 1ms);
  // 400 µs later 990 tokens were added: one packet goes, the next waits.
  out.clear();
  // 400 + 990 = 1390 tokens pay for 1200 bytes and leave 190, too few for the last packet.
  EXPECT_EQ(ids(p.DequeueDueInto(out, kT0 + 400us, 128)), (std::vector<uint8_t>{2}));
  out.clear();
  // Refill is limited to 50 ms and capped at the bucket size.
  p.DequeueDueInto(out, kT0 + 1h, 128);
  EXPECT_EQ(ids(out), (std::vector<uint8_t>{3}));
  // 50 ms of refill would be 123750 tokens, so the cap of 9900 decides what is left after the last
  // packet.
  EXPECT_DOUBLE_EQ(p.TokensBytes(), 9900 - 1200);
  EXPECT_EQ(p.NextWakeDelay(kT0 + 1h).Pending, false);
}

TEST(DownlinkPacer, PacketLargerThanBucketNeedsFullBucketAndLeavesDebt) {
  DownlinkPacer p(true);
  p.Enqueue(packet(DownlinkVideo, 1, 20000), kT0);
  std::vector<QueuedPacket> out;
  // No bucket can hold 20000 tokens, so a full one is enough to send such a packet. The initial
  // 2800 are not, and the wait is for the missing 7100.
  EXPECT_TRUE(p.DequeueDueInto(out, kT0, 128).empty());
  const double rate = 2475000, cap = 9900;
  // The delays below hold only at this rate, so the test stops if the 20000-byte backlog has
  // raised it.
  ASSERT_DOUBLE_EQ(p.effectiveBytesPerSecond(), rate);
  // Delays are compared exactly, so the expected value must be cut to whole duration ticks in the
  // same way.
  auto seconds = [](double s) {
    return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
  };
  EXPECT_EQ(p.NextWakeDelay(kT0).Delay, seconds((cap - 2800) / rate));
  p.DequeueDueInto(out, kT0 + 50ms, 128);
  ASSERT_EQ(out.size(), 1u);
  // 9900 - 20000 would be -10100; the debt is limited to one bucket, so a huge packet cannot block
  // the queue for longer than that.
  EXPECT_DOUBLE_EQ(p.TokensBytes(), -cap);
  EXPECT_EQ(p.PacedBytes(), 0);
  // The debt delays the next packet by its own cost plus the debt.
  p.Enqueue(packet(DownlinkVideo, 2, 1200), kT0 + 50ms);
  EXPECT_EQ(p.NextWakeDelay(kT0 + 50ms).Delay, seconds((1200 + cap) / rate));
}

TEST(DownlinkPacer, PacingOffReleasesEverythingAndWakeReportsPending) {
  DownlinkPacer p(false);
  EXPECT_EQ(p.NextWakeDelay(kT0).Pending, false);
  // 14000 bytes are more than both the initial tokens and a full bucket, so only switched-off
  // pacing lets them leave in one call.
  for (uint8_t i = 0; i < 10; ++i) p.Enqueue(packet(DownlinkVideo, i, 1400), kT0);
  auto wake = p.NextWakeDelay(kT0);
  EXPECT_TRUE(wake.Pending);
  EXPECT_EQ(wake.Delay, base::Duration::zero());
  std::vector<QueuedPacket> out;
  EXPECT_EQ(p.DequeueDueInto(out, kT0, 128).size(), 10u);
  EXPECT_EQ(p.PacedBytes(), 0);
}

TEST(DownlinkPacer, OverflowEvictsOldestParityFirst) {
  struct Case {
    const char* name;
    std::vector<size_t> parityAt;  // positions of parity among the first 1024
    uint8_t evictedId;
  };
  const Case cases[] = {
      {"oldest parity", {500, 700}, static_cast<uint8_t>(500 % 256)},
      {"no parity: the oldest packet", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(true);
    std::vector<size_t> sizes;
    for (size_t i = 0; i < 1024; ++i) {
      bool parity = std::find(c.parityAt.begin(), c.parityAt.end(), i) != c.parityAt.end();
      // Sizes cycle from 10 to 16 bytes so that the byte count also reveals which packet was
      // dropped: position 500 weighs 13 bytes, its neighbours 12 and 14.
      p.Enqueue(packet(parity ? DownlinkParity : DownlinkVideo, static_cast<uint8_t>(i), 10 + i % 7), kT0);
    }
    int64_t before = p.PacedBytes();
    size_t evictedSize = 10 + (c.parityAt.empty() ? 0 : c.parityAt[0]) % 7;
    // The paced queue holds at most 1024 packets, so this one forces an eviction.
    p.Enqueue(packet(DownlinkVideo, 0xAB, 50), kT0);
    EXPECT_EQ(p.PacedCount(), 1024u);
    EXPECT_EQ(p.PacedBytes(), before - static_cast<int64_t>(evictedSize) + 50);
    // Without pacing, eight calls of 128 packets drain the whole queue.
    p.PacingEnabled = false;
    std::vector<QueuedPacket> out;
    for (int i = 0; i < 8; ++i) p.DequeueDueInto(out, kT0, 128);
    ASSERT_EQ(out.size(), 1024u);
    size_t evictedPos = c.parityAt.empty() ? 0 : c.parityAt[0];
    for (size_t i = 0, pos = 0; i < 1023; ++i, ++pos) {
      // Skipping the evicted position keeps the expected ids in step. Ids repeat every 256
      // packets, but a wrong eviction would shift the ones after it by one and show up.
      if (pos == evictedPos) ++pos;
      ASSERT_EQ(out[i].Payload[1], static_cast<uint8_t>(pos)) << i;
    }
    EXPECT_EQ(out.back().Payload[1], 0xAB);
  }
}

TEST(DownlinkPacer, RateEstimateFollowsPacedInput) {
  struct Case {
    const char* name;
    size_t secondBytes;  // between a 1000-byte packet and a 2-byte one 100 ms later
    double want;
  };
  // The three packets add up to 250000 or 100000 bytes over 100 ms, with the closing packet
  // counted. A rise gives 17.6 Mbit/s, a fall 10.8 Mbit/s: the estimate climbs quickly and sinks
  // slowly.
  const Case cases[] = {
      // 8 × 250000 / 0.1 = 20 Mbit/s rises with weight 0.7.
      {"rise", 248998, 0.7 * 20e6 + 0.3 * 12e6},
      // 8 × 100000 / 0.1 = 8 Mbit/s falls with weight 0.3.
      {"fall", 98998, 0.3 * 8e6 + 0.7 * 12e6},
      {"ceiling of the estimate", 100000000, 220e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(true);
    p.Enqueue(packet(DownlinkVideo, 0, 1000), kT0);
    p.Enqueue(packet(DownlinkVideo, 1, c.secondBytes), kT0 + 99ms);
    // At 99 ms the measuring window is still open, so the starting estimate stands.
    EXPECT_DOUBLE_EQ(p.EstimatedBps(), 12e6);
    p.Enqueue(packet(DownlinkVideo, 1, 2), kT0 + 100ms);
    EXPECT_NEAR(p.EstimatedBps(), c.want, 1e-3);
  }
  DownlinkPacer p(true);
  base::MonoTime t = kT0;
  // Two bytes per 100 ms is next to nothing, so the estimate sinks until the 8 Mbit/s floor holds
  // it.
  for (int i = 0; i < 30; ++i, t += 100ms) p.Enqueue(packet(DownlinkVideo, 0, 2), t);
  EXPECT_DOUBLE_EQ(p.EstimatedBps(), 8e6);
  // Immediate packets do not count.
  p.Enqueue(packet(DownlinkAudio, 1, 1000000), t);
  p.Enqueue(packet(DownlinkVideo, 1, 2), t + 100ms);
  EXPECT_DOUBLE_EQ(p.EstimatedBps(), 8e6);
}

TEST(DownlinkPacer, LinkFeedbackCutsAndReleasesTheCeiling) {
  struct Report {
    base::Duration at;
    uint16_t owd;
    uint16_t loss;
    uint32_t kbps;
    std::optional<double> wantCeiling;  // nullopt = no ceiling
  };
  struct Case {
    const char* name;
    bool backlog;
    std::vector<Report> reports;
  };
  const double cut = 0.92 * 20e6;  // 20000 kbit/s
  // A cut sets the ceiling to 0.92 of the received rate, at least 8 Mbit/s, and the next cut must
  // wait 350 ms: after the one at 100 ms, the report at 200 ms is ignored and the one at 450 ms
  // counts. Raising needs a delay below 20 and a loss below 8. The report at 2500 ms, with 24 and
  // 9, is too poor for a raise, yet it removes the ceiling because 2500 ms have passed since the
  // cut.
  const Case cases[] = {
      {"two high-delay reports cut; a third within 350 ms does not",
       true,
       {{0ms, 45, 0, 20000, {}},
        {100ms, 45, 0, 20000, cut},
        {200ms, 45, 0, 10000, cut},
        {450ms, 45, 0, 10000, 9.2e6}}},
      {"delay with loss cuts at once", true, {{0ms, 35, 10, 20000, cut}}},
      {"severe delay cuts at once", true, {{0ms, 80, 0, 20000, cut}}},
      {"heavy loss with a rate cuts", true, {{0ms, 0, 25, 20000, cut}}},
      {"no rate, no cut", true, {{0ms, 90, 30, 0, {}}}},
      {"cut clamped to 8 Mbit/s", true, {{0ms, 90, 0, 100, 8e6}}},
      {"little received because little was sent", false, {{0ms, 90, 0, 8000, {}}}},
      {"underuse rule needs low loss", false, {{0ms, 90, 10, 8000, 8e6}}},
      {"delay 35 to 44 keeps the streak",
       true,
       {{0ms, 45, 0, 20000, {}}, {10ms, 40, 0, 20000, {}}, {20ms, 45, 0, 20000, cut}}},
      {"delay below 35 resets the streak",
       true,
       {{0ms, 45, 0, 20000, {}}, {10ms, 30, 0, 20000, {}}, {20ms, 45, 0, 20000, {}}}},
      {"settled and clear removes the ceiling",
       true,
       {{0ms, 80, 0, 10000, 9.2e6}, {2499ms, 10, 0, 0, 1.15 * 9.2e6 + 2.5e6}, {2500ms, 24, 9, 0, {}}}},
      {"moderate delay holds the ceiling", true, {{0ms, 80, 0, 20000, cut}, {100ms, 20, 0, 0, cut}}},
      {"moderate loss holds the ceiling", true, {{0ms, 80, 0, 20000, cut}, {100ms, 0, 8, 0, cut}}},
      // 1.15 × 9.2e6 + 2.5e6 = 13.08e6 is below 1.4 × 12e6 = 16.8e6; the next
      // step (17.542e6) reaches it and lifts the ceiling.
      {"quiet reports raise, then lift the ceiling",
       true,
       {{0ms, 80, 0, 10000, 9.2e6}, {100ms, 0, 0, 0, 1.15 * 9.2e6 + 2.5e6}, {200ms, 0, 0, 0, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(true);
    // A waiting packet shows that the sender has more to send, so a low received rate is blamed on
    // the link. Without it, a report of 8000 kbit/s with no loss leaves the ceiling unset.
    if (c.backlog) p.Enqueue(packet(DownlinkVideo, 0, 10), kT0);
    for (const Report& r : c.reports) {
      LinkFeedback fb;
      fb.OWD = r.owd;
      fb.LossRate = r.loss;
      fb.ReceiveKbps = r.kbps;
      p.ApplyLinkFeedback(fb, kT0 + r.at);
      ASSERT_EQ(p.HasCeiling(), r.wantCeiling.has_value()) << "at " << r.at / 1ms << " ms";
      // Without a ceiling the getter returns 0, which value_or mirrors.
      EXPECT_NEAR(p.BandwidthCeiling(), r.wantCeiling.value_or(0), 1e-3);
    }
  }
}

TEST(DownlinkPacer, LossTheFECRepairedIsNotCongestion) {
  struct Case {
    const char* name;
    uint16_t loss, recovered;
    bool cut;
  };
  const Case cases[] = {
      {"heavy loss, nothing repaired", 40, 0, true},
      {"heavy loss, some repaired", 40, 3, false},
      {"loss beyond repair", 250, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(true);
    p.Enqueue(packet(DownlinkVideo, 0, 10), kT0);
    LinkFeedback fb;
    fb.LossRate = c.loss;
    fb.FECRecovered = c.recovered;
    fb.ReceiveKbps = 20000;
    p.ApplyLinkFeedback(fb, kT0);
    EXPECT_EQ(p.HasCeiling(), c.cut);
  }
  // Repaired loss neither holds a ceiling that delay set nor keeps it from going.
  DownlinkPacer p(true);
  LinkFeedback fb;
  fb.OWD = 80;
  fb.ReceiveKbps = 10000;
  p.ApplyLinkFeedback(fb, kT0);
  ASSERT_TRUE(p.HasCeiling());
  fb = LinkFeedback{};
  fb.LossRate = 15;
  fb.FECRecovered = 2;
  p.ApplyLinkFeedback(fb, kT0 + 100ms);
  EXPECT_NEAR(p.BandwidthCeiling(), 1.15 * 9.2e6 + 2.5e6, 1e-3);
  p.ApplyLinkFeedback(fb, kT0 + 2600ms);
  EXPECT_FALSE(p.HasCeiling());
}

TEST(DownlinkPacer, ResetAndClearCeilingKeepWhatTheyShould) {
  DownlinkPacer p(true);
  p.SetLossy(true);
  p.Enqueue(packet(DownlinkVideo, 0, 5000), kT0);
  p.Enqueue(packet(DownlinkAudio, 1), kT0);
  LinkFeedback fb;
  fb.OWD = 80;
  fb.ReceiveKbps = 20000;
  p.ApplyLinkFeedback(fb, kT0);
  ASSERT_TRUE(p.HasCeiling());

  // The copy takes the queue, the loss flag and the ceiling with it, so clearing and resetting can
  // be checked from the same starting state.
  DownlinkPacer migrated = p;
  migrated.ClearBandwidthCeiling();
  EXPECT_FALSE(migrated.HasCeiling());
  EXPECT_TRUE(migrated.HasPending());
  // Clearing touches only what was learned about the link; queued packets and the loss setting
  // stay.
  EXPECT_TRUE(migrated.Lossy());
  // The cut timer is forgotten too: an immediate new cut is allowed.
  migrated.ApplyLinkFeedback(fb, kT0 + 1ms);
  EXPECT_TRUE(migrated.HasCeiling());

  // Unlike clearing, a reset also drops the queue and the loss flag, and returns tokens and
  // estimate to their starting values.
  p.Reset();
  EXPECT_TRUE(p.PacingEnabled);
  EXPECT_FALSE(p.HasPending());
  EXPECT_FALSE(p.HasCeiling());
  EXPECT_FALSE(p.Lossy());
  EXPECT_EQ(p.PacedBytes(), 0);
  EXPECT_DOUBLE_EQ(p.TokensBytes(), 2800);
  EXPECT_DOUBLE_EQ(p.EstimatedBps(), 12e6);
  EXPECT_EQ(p.NextWakeDelay(kT0).Pending, false);
}

// Random traffic through the pacer with pacing off keeps FIFO order per
// immediate class and for the paced queue, and the byte count exact, across
// many compactions.
TEST(DownlinkPacer, KeepsOrderAndByteCountAcrossCompactions) {
  // The fixed seed produces the same traffic on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  DownlinkPacer p(false);
  // These deques model the expected order. Each immediate class has its own, because order is
  // promised within a class and not between classes.
  std::deque<uint32_t> wantImmediate[4], wantPaced;
  uint32_t next = 0;
  int64_t pacedBytes = 0;
  std::vector<QueuedPacket> out;
  for (int round = 0; round < 3000; ++round) {
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // About one packet in five is immediate, spread over classes 0 to 3; value 4 goes to the
      // paced queue.
      auto kind = static_cast<DownlinkClass>(rng() % 5 == 0 ? rng() % 4 : 4);
      QueuedPacket q;
      q.Kind = kind;
      // At least four bytes are needed to hold the 32-bit id written next. One byte would not do,
      // as ids run into the tens of thousands.
      q.Payload.resize(4 + rng() % 50);
      WriteU32BE(q.Payload.data(), next);
      if (IsImmediate(kind)) {
        wantImmediate[kind].push_back(next);
      } else {
        wantPaced.push_back(next);
        pacedBytes += static_cast<int64_t>(q.Payload.size());
      }
      ++next;
      // The move comes last because the payload size is still needed for the byte count above.
      p.Enqueue(std::move(q), kT0);
    }
    out.clear();
    // A call takes 1 to 60 packets, about 30 on average, against about 20 arriving. The queue
    // therefore keeps emptying and stays well short of 1024, where evictions would break the
    // model.
    p.DequeueDueInto(out, kT0, static_cast<int>(rng() % 60) + 1);
    for (const auto& q : out) {
      uint32_t id = ReadU32BE(q.Payload.data());
      auto& want = IsImmediate(q.Kind) ? wantImmediate[q.Kind] : wantPaced;
      // Calling front on an empty deque is undefined, so a packet that was not expected must stop
      // the test here.
      ASSERT_FALSE(want.empty());
      ASSERT_EQ(id, want.front());
      want.pop_front();
      if (!IsImmediate(q.Kind)) pacedBytes -= static_cast<int64_t>(q.Payload.size());
    }
    // Comparing after each round catches a wrong count in the round that caused it, before later
    // traffic can hide it.
    ASSERT_EQ(p.PacedCount(), wantPaced.size());
    ASSERT_EQ(p.PacedBytes(), pacedBytes);
  }
}

// A model of a streaming session around one pacer: a console that sends 60
// frames a second at 20 Mbit/s through a 5 ms token bucket with a keyframe of
// twice the usual size every second, a link with random loss and an optional
// bottleneck (a drop-tail queue), a phone that reports every 200 ms as the
// phone does (loss in per mille of the media it expected, what FEC repaired,
// what it received), and the FEC controller that picks the protection from
// those reports. Time advances in 250 µs steps; returns the delays the pacer
// added and the ceilings it took.
struct StreamRun {
  std::vector<int64_t> delaysMicros;
  double lowestCeilingBps = 0;    // 0: no ceiling was ever set
  base::Duration underCeiling{};  // report intervals that ended with a ceiling in force
};

StreamRun runStream(double randomLoss, double bottleneckBps, base::Duration length) {
  constexpr double kStreamBps = 20e6;
  constexpr size_t kUnit = 1200;
  constexpr int kFps = 60;
  constexpr int kNormalUnits = 32, kKeyUnits = 64;
  constexpr auto kStep = 250us;
  constexpr auto kReportEvery = 200ms;
  constexpr double kQueueBytes = 64 * 1024;  // the bottleneck's buffer
  std::mt19937 rng(7);
  const double stepSeconds = std::chrono::duration<double>(kStep).count();
  std::bernoulli_distribution lost(randomLoss);
  DownlinkPacer pacer(true);
  AdaptiveFECController fec;
  StreamRun run;

  std::deque<size_t> source;  // units the console has yet to send
  double sourceTokens = 0, linkBacklog = 0;
  uint64_t frame = 0;
  // One report interval at the phone.
  uint64_t expected = 0, gaps = 0, receivedBytes = 0;
  base::MonoTime lastReport = kT0;
  std::vector<QueuedPacket> out;
  for (base::MonoTime now = kT0; now < kT0 + length; now += kStep) {
    auto sinceStart = now - kT0;
    uint64_t frameDue = static_cast<uint64_t>(sinceStart / 1us) * kFps / 1000000;
    for (; frame <= frameDue; ++frame) {
      int units = frame % kFps == 0 ? kKeyUnits : kNormalUnits;
      for (int u = 0; u < units; ++u) source.push_back(kUnit);
    }
    double stepBytes = kStreamBps / 8 * stepSeconds;
    sourceTokens = std::min(sourceTokens + stepBytes, kStreamBps / 8 * 0.005);
    while (!source.empty() && sourceTokens >= static_cast<double>(source.front())) {
      sourceTokens -= static_cast<double>(source.front());
      QueuedPacket p;
      p.Kind = DownlinkVideo;
      p.Payload.assign(source.front(), 0x02);
      p.EnqueuedAt = now;
      pacer.Enqueue(std::move(p), now);
      source.pop_front();
    }
    out.clear();
    pacer.DequeueDueInto(out, now, 128);
    if (bottleneckBps > 0) linkBacklog = std::max(0.0, linkBacklog - bottleneckBps / 8 * stepSeconds);
    for (const QueuedPacket& p : out) {
      run.delaysMicros.push_back((now - p.EnqueuedAt) / 1us);
      ++expected;
      bool drop = lost(rng);
      if (bottleneckBps > 0 && !drop) {
        if (linkBacklog + static_cast<double>(p.PayloadSize()) > kQueueBytes) {
          drop = true;
        } else {
          linkBacklog += static_cast<double>(p.PayloadSize());
        }
      }
      if (drop) {
        ++gaps;
      } else {
        receivedBytes += p.PayloadSize();
      }
    }
    if (now - lastReport >= kReportEvery) {
      // What the protection in force repairs of this interval's losses: at
      // most its parity share, and nothing while it is off.
      RSFECConfig rs = fec.CurrentRSConfig(now);
      double share = rs.SourceCount > 1 ? double(rs.ParityCount) / (rs.SourceCount + rs.ParityCount) : 0;
      uint64_t repaired =
          std::min<uint64_t>(gaps, static_cast<uint64_t>(share * static_cast<double>(expected)));
      LinkFeedback fb;
      fb.LossRate =
          expected > 0 ? static_cast<uint16_t>(std::min<uint64_t>(1000, gaps * 1000 / expected)) : 0;
      fb.FECRecovered = static_cast<uint16_t>(repaired);
      fb.LossEvents = static_cast<uint16_t>(gaps);
      fb.BurstLength = gaps > 0 ? 1 : 0;
      fb.ReceiveKbps =
          static_cast<uint32_t>(receivedBytes * 8 / static_cast<uint64_t>((now - lastReport) / 1ms));
      fec.Update(fb, now);
      pacer.ApplyLinkFeedback(fb, now);
      pacer.SetLossy(fb.LossRate >= 3 || fb.LossEvents != 0);
      if (pacer.HasCeiling()) {
        run.underCeiling += now - lastReport;
        if (run.lowestCeilingBps == 0 || pacer.BandwidthCeiling() < run.lowestCeilingBps)
          run.lowestCeilingBps = pacer.BandwidthCeiling();
      }
      expected = gaps = receivedBytes = 0;
      lastReport = now;
    }
  }
  return run;
}

int64_t p99(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 99 / 100];
}

TEST(DownlinkPacer, RandomLossThatFECRepairsDoesNotSlowKeyframes) {
  const int64_t lossless = p99(runStream(0, 0, 60s).delaysMicros);
  for (double loss : {0.01, 0.02}) {
    SCOPED_TRACE(testing::Message() << "random loss " << loss);
    StreamRun run = runStream(loss, 0, 60s);
    // Before the first report nothing protects the stream, so its loss may
    // cut once; the ceiling must then go within its settling time.
    EXPECT_LE(run.underCeiling, 3s) << "ceiling down to " << run.lowestCeilingBps / 1e6 << " Mbit/s";
    EXPECT_LE(p99(run.delaysMicros), lossless + 2000) << "lossless p99 " << lossless << " µs";
  }
}

TEST(DownlinkPacer, BacksOffBelowABottleneck) {
  // 14 Mbit/s under a 20 Mbit/s stream: the loss is beyond what FEC repairs,
  // so the pacer must still take a ceiling at about what gets through.
  StreamRun run = runStream(0, 14e6, 30s);
  EXPECT_GT(run.lowestCeilingBps, 0);
  EXPECT_LE(run.lowestCeilingBps, 14e6);
}

}  // namespace
}  // namespace tessaro::protocol
