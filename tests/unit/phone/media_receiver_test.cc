// The phone's media receiver on its own: loss accounting on the unwrapped
// sequence line, NACK timing, FEC recovery through the decoders, link
// feedback. Time is injected, nothing sleeps.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/fec.h"
#include "protocol/fec_rs.h"
#include "protocol/packets.h"
#include "tools/labsim/media_format.h"
#include "tools/phone/media.h"

namespace tessaro::phone {
namespace {

using namespace std::chrono_literals;

// The same counter and size must give the same bytes, because a test that resends a packet builds
// it anew here and the copy has to match what the encoder saw.
base::Bytes mediaPacket(uint32_t counter, size_t size = 300) {
  base::Bytes b(size);
  labsim::BuildMediaPacket(b.data(), b.size(), labsim::kMediaVideo, 1, 0, 1, counter, 0);
  return b;
}

// Flattens the NACK bodies in sending order. A body that does not decode fails the test but is
// skipped, so the rest of the list can still be compared.
std::vector<uint16_t> nackedSeqs(const std::vector<base::Bytes>& bodies) {
  std::vector<uint16_t> out;
  for (const auto& b : bodies) {
    auto list = protocol::DecodeMediaNack(b);
    EXPECT_TRUE(list.has_value());
    if (list) out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

struct Fixture {
  explicit Fixture(MediaOptions o = {}) : rx(o) {}
  // The offset counts from t0, not from the previous tick, so a test passes rising values to move
  // time forward. Feedback appears on some ticks only and is collected for later checks; the
  // sequences asked for are returned.
  std::vector<uint16_t> tick(base::Duration after) {
    std::vector<base::Bytes> nacks;
    std::optional<base::Bytes> fb;
    rx.Tick(t0 + after, 0, nacks, fb);
    if (fb) feedback.push_back(*protocol::DecodeLinkFeedback(*fb));
    return nackedSeqs(nacks);
  }
  MediaReceiver rx;
  base::MonoTime t0 = base::MonoNow();
  std::vector<protocol::LinkFeedback> feedback;
};

TEST(MediaReceiverTest, CountsGapsAsLostUntilTheyArrive) {
  Fixture f;
  // Highest sequence 6 means seven expected from 0 on; five arrived, so 3 and 4 are the two lost.
  for (uint16_t s : {0, 1, 2, 5, 6}) f.rx.OnMedia(s, 0, mediaPacket(s), f.t0);
  auto st = f.rx.Stats();
  EXPECT_EQ(st.Expected, 7u);
  EXPECT_EQ(st.Delivered, 5u);
  EXPECT_EQ(st.Lost, 2u);
  // The first copy fills gap 3 and takes Lost from 2 to 1. The second finds the gap closed and
  // must count as a duplicate, not as another retransmission.
  f.rx.OnMedia(3, protocol::MediaFlagRetransmit, mediaPacket(3), f.t0 + 30ms);
  f.rx.OnMedia(3, protocol::MediaFlagRetransmit, mediaPacket(3), f.t0 + 31ms);
  st = f.rx.Stats();
  EXPECT_EQ(st.Retransmitted, 1u);
  EXPECT_EQ(st.Duplicates, 1u);
  EXPECT_EQ(st.Lost, 1u);
  EXPECT_EQ(st.Corrupt, 0u);
}

TEST(MediaReceiverTest, LeadingLossIsCountedFromSequenceZero) {
  Fixture f;
  f.rx.OnMedia(3, 0, mediaPacket(3), f.t0);
  EXPECT_EQ(f.rx.Stats().Lost, 3u);
  EXPECT_EQ(f.tick(20ms), (std::vector<uint16_t>{0, 1, 2}));
}

TEST(MediaReceiverTest, NacksWaitForParityThenRetryAndGiveUp) {
  MediaOptions o;
  // With these values sequence 1 is asked for at 15, 55 and 95 ms. The next retry would fall due
  // at 135 ms, but the limit of three is used up; 200 ms is also past the give-up time.
  o.NackDelay = 15ms;
  o.NackRetry = 40ms;
  o.NackGiveUp = 180ms;
  o.MaxNacksPerSeq = 3;
  Fixture f(o);
  f.rx.OnMedia(0, 0, mediaPacket(0), f.t0);
  f.rx.OnMedia(2, 0, mediaPacket(2), f.t0);
  EXPECT_TRUE(f.tick(10ms).empty()) << "too early: parity may still rebuild it";
  EXPECT_EQ(f.tick(15ms), (std::vector<uint16_t>{1}));
  EXPECT_TRUE(f.tick(30ms).empty()) << "retry interval not yet over";
  EXPECT_EQ(f.tick(55ms), (std::vector<uint16_t>{1}));
  EXPECT_EQ(f.tick(95ms), (std::vector<uint16_t>{1}));
  EXPECT_TRUE(f.tick(140ms).empty()) << "at most three NACKs per sequence";
  EXPECT_TRUE(f.tick(200ms).empty());
  EXPECT_EQ(f.rx.Stats().Lost, 1u);
  // Counts requests, not distinct sequences: the one missing packet was asked for three times.
  EXPECT_EQ(f.rx.Stats().NackedSeqs, 3u);
}

TEST(MediaReceiverTest, ManyGapsGoOutInNacksOfAtMost48) {
  Fixture f;
  f.rx.OnMedia(100, 0, mediaPacket(100), f.t0);
  std::vector<base::Bytes> nacks;
  std::optional<base::Bytes> fb;
  f.rx.Tick(f.t0 + 20ms, 0, nacks, fb);
  ASSERT_EQ(nacks.size(), 3u);  // 48 + 48 + 4
  EXPECT_EQ(nackedSeqs(nacks).size(), 100u);
}

TEST(MediaReceiverTest, SequenceWrapKeepsCounting) {
  Fixture f;
  // The cast wraps 65536 to 0, so the receiver sees 65535 followed by 1. It must read that as one
  // missing packet, and sequences 1 to 4463, which come a second time, as new ones rather than
  // duplicates.
  for (uint32_t i = 0; i < 70000; ++i) {
    if (i == 65536) continue;  // the first packet after the wrap is lost
    f.rx.OnMedia(static_cast<uint16_t>(i), 0, mediaPacket(i, 40), f.t0);
  }
  auto st = f.rx.Stats();
  EXPECT_EQ(st.Expected, 70000u);
  EXPECT_EQ(st.Lost, 1u);
  EXPECT_EQ(st.Duplicates, 0u);
}

TEST(MediaReceiverTest, XORParityRebuildsOneLossPerGroup) {
  MediaOptions o;
  o.XOR = true;
  Fixture f(o);
  protocol::FECEncoder enc;
  // Groups of four neighbours: 0 to 3 lose packet 2, and 4 to 7 lose packet 5, one loss for each
  // parity frame.
  enc.Configure({4, 1});
  std::vector<base::Bytes> parity;
  for (uint16_t s = 0; s < 8; ++s) {
    base::Bytes p = mediaPacket(s, 100 + s * 10);
    // The encoder takes in the dropped packets too, since parity can rebuild only what it covers.
    if (auto fr = enc.Ingest(s, p)) parity.push_back(fr->Encode());
    if (s != 2 && s != 5) f.rx.OnMedia(s, 0, p, f.t0);
  }
  ASSERT_EQ(parity.size(), 2u);
  for (const auto& p : parity) f.rx.OnParity(false, p, f.t0 + 1ms);
  auto st = f.rx.Stats();
  EXPECT_EQ(st.RecoveredFEC, 2u);
  EXPECT_EQ(st.Lost, 0u);
  EXPECT_EQ(st.Corrupt, 0u);
  EXPECT_TRUE(f.tick(20ms).empty()) << "rebuilt packets are not asked for";
}

TEST(MediaReceiverTest, ReedSolomonParityRebuildsAsManyLossesAsParity) {
  MediaOptions o;
  o.ReedSolomon = true;
  Fixture f(o);
  protocol::RSFECEncoder enc;
  // Eight sources and two parity frames to a block, so 16 packets give two blocks and four frames.
  // Payload sizes differ by one byte each, so a rebuilt packet must also get its length back.
  enc.Configure(8, 2, 0, 0, false);
  std::vector<base::Bytes> parity;
  for (uint16_t s = 0; s < 16; ++s) {
    base::Bytes p = mediaPacket(s, 200 + s);
    for (auto& fr : enc.Ingest(s, p)) parity.push_back(fr.Encode());
    // Block one loses two packets (rebuilt), block two three (beyond its power).
    if (s != 1 && s != 6 && s != 9 && s != 10 && s != 11) f.rx.OnMedia(s, 0, p, f.t0);
  }
  ASSERT_EQ(parity.size(), 4u);
  for (const auto& p : parity) f.rx.OnParity(true, p, f.t0 + 1ms);
  auto st = f.rx.Stats();
  EXPECT_EQ(st.RecoveredFEC, 2u);
  EXPECT_EQ(st.Lost, 3u);
  EXPECT_EQ(f.tick(20ms), (std::vector<uint16_t>{9, 10, 11}));
  // A retransmission of one of them lets the block's parity rebuild the rest.
  f.rx.OnMedia(9, protocol::MediaFlagRetransmit, mediaPacket(9, 209), f.t0 + 25ms);
  // With 9 present, block two misses only 10 and 11, which its two parity frames cover. The
  // receiver must have kept those frames since they arrived; RecoveredFEC goes from 2 to 4.
  st = f.rx.Stats();
  EXPECT_EQ(st.Lost, 0u);
  EXPECT_EQ(st.RecoveredFEC, 4u);
  EXPECT_EQ(st.Corrupt, 0u);
}

TEST(MediaReceiverTest, FeedbackReportsTheIntervalsLossInPerMille) {
  MediaOptions o;
  o.FeedbackInterval = 200ms;
  Fixture f(o);
  f.rx.OnMedia(0, 0, mediaPacket(0), f.t0);
  f.tick(1ms);  // opens the interval at sequence 0
  for (uint16_t s = 1; s <= 100; ++s) {
    if (s >= 41 && s <= 45) continue;  // one burst of five
    f.rx.OnMedia(s, 0, mediaPacket(s), f.t0 + 100ms);
  }
  f.tick(150ms);
  EXPECT_TRUE(f.feedback.empty());
  // The interval opened at 1 ms, so 201 ms is the first moment when the full 200 ms have passed.
  f.tick(201ms);
  ASSERT_EQ(f.feedback.size(), 1u);
  // The interval spans sequences 1 to 100: 5 lost of 100 is 50 per mille, in a single event of
  // length 5.
  EXPECT_EQ(f.feedback[0].LossRate, 50);
  EXPECT_EQ(f.feedback[0].LossEvents, 1);
  EXPECT_EQ(f.feedback[0].BurstLength, 5);
  EXPECT_GT(f.feedback[0].ReceiveKbps, 0u);
}

TEST(MediaReceiverTest, DamagedLabPayloadIsReportedCorrupt) {
  Fixture f;
  base::Bytes p = mediaPacket(7);
  p[100] ^= 0x01;
  f.rx.OnMedia(0, 0, p, f.t0);
  EXPECT_EQ(f.rx.Stats().Corrupt, 1u);
}

}  // namespace
}  // namespace tessaro::phone
