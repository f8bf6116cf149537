/*
 * Drives the reliable channel by hand: frames and acknowledgements are passed between a sending
 * and a receiving side as plain byte buffers. The sender splits messages into numbered frames and
 * holds them until they are acknowledged; the receiver delivers in sequence order, parks early
 * frames and answers each frame with an acknowledgement that the test carries back. Most tests use
 * an invented clock starting at kT0, so resend times are exact and nothing sleeps. The two
 * threaded tests near the end use the real clock and check that the channel can be called from
 * several threads at once.
 */
#include "protocol/reliable.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <thread>

#include "protocol/packets.h"
#include "test_support.h"

namespace tessaro::protocol {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::ByteView;

// Reads without a bounds check, so the view must hold at least four bytes from off.
uint32_t u32At(ByteView b, size_t off) { return ReadU32BE(b.data() + off); }

// Because 31 is odd, the bytes repeat only after 256, and a 900-byte fragment is not a multiple of
// that. Swapped or misplaced fragments therefore change the message. The salt makes messages of
// equal length differ.
Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + salt);
  return b;
}

// Writes the header by hand so that a test can pick the sequence number, acknowledgement and flags
// freely, including gaps and duplicates that Enqueue would not produce.
Bytes frameBytes(uint32_t seq, uint32_t ack, uint8_t channel, uint8_t subType, uint8_t flags, ByteView body) {
  Bytes f(kReliableFrameHeaderSize + body.size());
  WriteU32BE(f.data(), seq);
  WriteU32BE(f.data() + 4, ack);
  f[8] = channel;
  f[9] = subType;
  f[10] = flags;
  std::copy(body.begin(), body.end(), f.begin() + kReliableFrameHeaderSize);
  return f;
}

// A complete one-byte message whose marker tells which frame was delivered. Its acknowledgement
// field of 0 frees nothing on a channel whose numbers start at 0.
Bytes dataFrame(uint32_t seq, uint8_t marker = 0) {
  Bytes body = {marker};
  return frameBytes(seq, 0, 0, 7, 0, body);
}

// The cumulative value is the next sequence number expected, so 10 acknowledges 0 to 9 and leaves
// 10 open.
Bytes ackBytes(uint32_t cumulative, uint32_t bitmap) {
  Bytes a(kReliableAckSize);
  WriteU32BE(a.data(), cumulative);
  WriteU32BE(a.data() + 4, bitmap);
  return a;
}

struct AckValue {
  uint32_t cumulative;
  uint32_t bitmap;
  bool operator==(const AckValue&) const = default;
};
// GoogleTest uses this operator when a comparison fails. Switching back to decimal matters because
// std::hex would otherwise stay in force on the stream.
std::ostream& operator<<(std::ostream& os, const AckValue& a) {
  return os << "{cum " << a.cumulative << ", bitmap 0x" << std::hex << a.bitmap << std::dec << "}";
}
AckValue ackOf(const ReliableAck& a) { return {u32At(a, 0), u32At(a, 4)}; }

TEST(ReliableChannel, SplitsMessagesIntoConsecutiveFragmentsAndReassemblesThem) {
  struct Case {
    size_t size;
    std::vector<size_t> frameBodies;
  };
  // A frame body holds at most 900 bytes. An empty message still takes one frame, and an exact
  // multiple such as 1800 gets no empty frame at the end.
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {900, {900}}, {901, {900, 1}}, {1800, {900, 900}}, {1801, {900, 900, 1}},
  };
  ReliableChannel sender, receiver;
  // Runs on across all the cases, since they share one sender and its numbers never restart
  // between messages.
  uint32_t expectSeq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes msg = pattern(c.size, static_cast<uint8_t>(c.size));
    WireFrames frames = sender.Enqueue(3, 9, msg, kT0);
    ASSERT_EQ(frames.size(), c.frameBodies.size());
    std::vector<DeliveredMessage> got;
    for (size_t i = 0; i < frames.size(); ++i) {
      ByteView f = frames[i];
      ASSERT_EQ(f.size(), kReliableFrameHeaderSize + c.frameBodies[i]);
      EXPECT_EQ(u32At(f, 0), expectSeq++);
      EXPECT_EQ(f[8], 3);
      EXPECT_EQ(f[9], 9);
      // The more-fragments flag is set on each fragment but the last, which is how the receiver
      // knows when the message is complete.
      EXPECT_EQ(f[10], i + 1 < frames.size() ? 1 : 0);
      auto r = receiver.Receive(f);
      ASSERT_TRUE(r.Ok);
      for (auto& m : r.Messages) got.push_back(std::move(m));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Channel, 3);
    EXPECT_EQ(got[0].SubType, 9);
    EXPECT_EQ(got[0].Body, msg);
  }
  // The receiver's acknowledgements are never handed back, so the sender must still hold all ten
  // frames.
  EXPECT_EQ(sender.UnackedCount(), expectSeq);
}

TEST(ReliableChannel, OutOfOrderFramesAreParkedAndAcknowledgedSelectively) {
  ReliableChannel ch;
  // Delivering frame 0 first makes 1 the next expected number, where the table starts.
  ASSERT_EQ(ch.Receive(dataFrame(0, 0)).Messages.size(), 1u);
  struct Step {
    uint32_t seq;
    std::vector<uint8_t> delivered;  // markers, in order
    AckValue ack;
  };
  // Frame 3 arrives while 1 is expected, so it is bit 1, because bit 0 stands for frame 2. Frame 2
  // then releases 3 as well and moves the cumulative value to 4. From there the bitmap reaches up
  // to 4 + 1 + 31 = 36, while parking reaches up to 67.
  const Step steps[] = {
      {3, {}, {1, 0b10}},      {1, {1}, {2, 0b1}},
      {2, {2, 3}, {4, 0}},     {2, {}, {4, 0}},  // duplicate of a delivered frame
      {0, {}, {4, 0}},                           // far behind
      {68, {}, {4, 0}},                          // 64 ahead: outside the window
      {67, {}, {4, 0}},                          // 63 ahead: parked, beyond the bitmap's reach
      {36, {}, {4, 1u << 31}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seq);
    auto r = ch.Receive(dataFrame(s.seq, static_cast<uint8_t>(s.seq)));
    ASSERT_TRUE(r.Ok);
    std::vector<uint8_t> markers;
    for (auto& m : r.Messages) markers.push_back(m.Body.at(0));
    EXPECT_EQ(markers, s.delivered);
    EXPECT_EQ(ackOf(r.Ack), s.ack);
  }
  // Filling the gap delivers everything parked, 67 included.
  size_t delivered = 0;
  // Frames 4 to 66 are 63 arrivals, but 67 was already parked and makes 64 messages. Frame 36 was
  // parked too: it is delivered together with 35, and its second copy adds nothing.
  for (uint32_t s = 4; s <= 66; ++s) delivered += ch.Receive(dataFrame(s)).Messages.size();
  EXPECT_EQ(delivered, 64u);
  EXPECT_EQ(ackOf(ch.Receive(dataFrame(67)).Ack), (AckValue{68, 0}));
}

TEST(ReliableChannel, FirstParkedCopyWins) {
  ReliableChannel ch;
  Bytes first = {'a'}, second = {'b'};
  ch.Receive(frameBytes(1, 0, 0, 0, 0, first));
  ch.Receive(frameBytes(1, 0, 0, 0, 0, second));
  // Frame 0 closes the gap, so the second message is whichever copy of frame 1 was kept.
  auto r = ch.Receive(dataFrame(0));
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages[1].Body, first);
}

TEST(ReliableChannel, ShortInputIsRejectedWithoutChangingState) {
  ReliableChannel ch;
  // Leaves one frame waiting, so that wrongly used acknowledgement bytes would show up as a lower
  // count.
  ch.Enqueue(0, 0, {}, kT0);
  for (size_t n = 0; n < kReliableFrameHeaderSize; ++n) {
    // The frame acknowledges sequence 0. Once at least eight bytes are left that field is
    // complete, yet a cut header must not free the waiting frame.
    Bytes f = frameBytes(0, 1, 0, 0, 0, {});
    f.resize(n);
    auto r = ch.Receive(f);
    EXPECT_FALSE(r.Ok);
    EXPECT_TRUE(r.Messages.empty());
    EXPECT_EQ(ackOf(r.Ack), (AckValue{0, 0}));
  }
  Bytes shortAck = ackBytes(1, 0);
  // One byte short of a full acknowledgement, so it must be dropped although its cumulative part
  // is intact.
  shortAck.resize(7);
  ch.ProcessAck(shortAck);
  EXPECT_EQ(ch.UnackedCount(), 1u);
  // The frame with sequence 0 is still expected.
  EXPECT_EQ(ackOf(ch.Receive(dataFrame(0)).Ack), (AckValue{1, 0}));
}

TEST(ReliableChannel, AcknowledgementsFreeFramesCumulativelyAndSelectively) {
  struct Case {
    const char* name;
    std::vector<Bytes> acks;
    std::vector<uint32_t> remaining;  // after acks, of frames 0..39
  };
  // The range is half open: from is included and to is not.
  auto range = [](uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t s = from; s < to; ++s) v.push_back(s);
    return v;
  };
  auto without = [](std::vector<uint32_t> v, std::vector<uint32_t> drop) {
    std::erase_if(v, [&](uint32_t s) { return std::find(drop.begin(), drop.end(), s) != drop.end(); });
    return v;
  };
  Bytes longAck = ackBytes(5, 0);
  longAck.push_back(0xFF);
  // With selective bits 0 to 7 on cumulative 0, frames 1 to 8 go, and the later cumulative 5 adds
  // only frame 0. In the wrap case frame 32 is exactly 2^31 behind 0x80000020 and still counts as
  // older, while 31 counts as newer, so 32 to 39 are freed.
  const Case cases[] = {
      {"cumulative", {ackBytes(10, 0)}, range(10, 40)},
      {"bytes beyond eight ignored", {longAck}, range(5, 40)},
      {"stale cumulative", {ackBytes(10, 0), ackBytes(3, 0)}, range(10, 40)},
      {"bit j means cumulative+1+j", {ackBytes(0, 0b101)}, without(range(0, 40), {1, 3})},
      {"bit 31 reaches distance 32", {ackBytes(2, 1u << 31)}, without(range(2, 40), {34})},
      {"distance 0 never consulted", {ackBytes(4, 0)}, range(4, 40)},
      {"selective then cumulative past it", {ackBytes(0, 0xFF), ackBytes(5, 0)}, range(9, 40)},
      {"bitmap beyond the last frame", {ackBytes(38, 0xFF)}, {38}},
      // More than half the sequence space ahead of the oldest frame: by the
      // modulo-2^32 order only the newest frames come before it.
      {"half-space wrap", {ackBytes(0x80000020u, 0)}, range(0, 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableChannel ch;
    WireFrames all;
    // Each empty message takes one frame, which gives sequence numbers 0 to 39.
    for (int i = 0; i < 40; ++i) ch.EnqueueInto(0, 0, {}, kT0, all);
    for (const Bytes& a : c.acks) ch.ProcessAck(a);
    EXPECT_EQ(ch.UnackedCount(), c.remaining.size());
    EXPECT_EQ(ch.HasUnacked(), !c.remaining.empty());
    // The frames still held are exactly those retransmitted once due.
    std::vector<uint32_t> resent;
    // One second is past the first 150 ms timeout, so every frame still held is due, and they come
    // out oldest first.
    for (ByteView f : ch.DueRetransmits(kT0 + 1s).Frames) resent.push_back(u32At(f, 0));
    EXPECT_EQ(resent, c.remaining);
  }
}

TEST(ReliableChannel, AcknowledgementSignalsAckNotifyOnlyWhenFramesAreFreed) {
  ReliableChannel ch;
  ch.Enqueue(0, 0, pattern(2000), kT0);  // frames 0, 1, 2
  EXPECT_FALSE(ch.AckNotify().TryTake());
  // Cumulative 0 with no bits acknowledges nothing, so no token may appear.
  ch.ProcessAck(ackBytes(0, 0));
  EXPECT_FALSE(ch.AckNotify().TryTake());
  ch.ProcessAck(ackBytes(0, 0b10));  // frame 2
  EXPECT_TRUE(ch.AckNotify().TryTake());
  // Frame 2 is already gone, so the repeated acknowledgement frees nothing and must not wake a
  // waiter.
  ch.ProcessAck(ackBytes(0, 0b10));
  EXPECT_FALSE(ch.AckNotify().TryTake());
  // A piggybacked acknowledgement in an incoming frame counts too.
  ch.Receive(frameBytes(0, 1, 0, 0, 0, {}));
  EXPECT_TRUE(ch.AckNotify().TryTake());
  // Signals coalesce into one token while nobody takes it, and the next
  // freeing acknowledgement after a take leaves a fresh one.
  ch.Enqueue(0, 0, {}, kT0);  // frame 3
  ch.Enqueue(0, 0, {}, kT0);  // frame 4
  // Frames 1, 3 and 4 are held at this point. This call frees 1 and the next frees 3, and together
  // they leave one token; the last acknowledgement then frees 4.
  ch.ProcessAck(ackBytes(2, 0));
  ch.ProcessAck(ackBytes(4, 0));
  EXPECT_TRUE(ch.AckNotify().TryTake());
  EXPECT_FALSE(ch.AckNotify().TryTake());
  ch.ProcessAck(ackBytes(5, 0));
  EXPECT_TRUE(ch.AckNotify().TryTake());
  EXPECT_EQ(ch.UnackedCount(), 0u);
}

TEST(ReliableChannel, FramesCarryTheCurrentCumulativeAcknowledgement) {
  ReliableChannel ch;
  for (uint32_t s = 0; s < 3; ++s) ch.Receive(dataFrame(s));
  WireFrames f = ch.Enqueue(0, 0, {}, kT0);
  EXPECT_EQ(u32At(f[0], 4), 3u);
  ch.Receive(dataFrame(3));
  // A resend is not a plain copy of the first transmission: its acknowledgement field is brought
  // up to date, from 3 to 4 here.
  auto r = ch.DueRetransmits(kT0 + 150ms);
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(u32At(r.Frames[0], 4), 4u);
}

TEST(ReliableChannel, RetransmitsOnBackoffScheduleAndFailsAfterTwentyFourResends) {
  ReliableChannel ch;
  ch.Enqueue(0, 0, pattern(10), kT0);
  std::vector<int64_t> sentAtMs;
  bool failed = false;
  base::MonoTime t = kT0;
  // The bound of 2000 ticks is 30 seconds of invented time. The last resend falls at 1830 + 19 *
  // 600 = 13230 ms, so a channel that never reports failure ends the loop and trips the check
  // below.
  for (int tick = 0; tick < 2000 && !failed; ++tick) {
    t += 15ms;
    auto r = ch.DueRetransmits(t);
    failed = r.Failed;
    if (failed) {
      EXPECT_TRUE(r.Frames.empty());
      break;
    }
    if (!r.Frames.empty()) sentAtMs.push_back((t - kT0) / 1ms);
  }
  ASSERT_TRUE(failed);
  ASSERT_EQ(sentAtMs.size(), 24u);
  // 150, +225, +337.5, +506.25 then +600 each, rounded up to the 15 ms tick.
  const std::vector<int64_t> firstFive = {150, 375, 720, 1230, 1830};
  // Each timeout counts from the tick that really resent the frame, not from when it was due: 375
  // + 337.5 = 712.5 is seen at 720, and 720 + 506.25 = 1226.25 is seen at 1230.
  EXPECT_EQ(std::vector<int64_t>(sentAtMs.begin(), sentAtMs.begin() + 5), firstFive);
  for (size_t i = 5; i < sentAtMs.size(); ++i) EXPECT_EQ(sentAtMs[i] - sentAtMs[i - 1], 600);
  // Failure is reported at the first tick after the 24th resend, timeout or not.
  EXPECT_EQ((t - kT0) / 1ms, sentAtMs.back() + 15);
}

TEST(ReliableChannel, RetransmitTimeoutBoundaries) {
  struct Case {
    int resendsBefore;
    base::Duration wait;
  };
  // The timeout is 150 ms times 1.5 for each earlier resend, capped at 600 ms. After four resends
  // it would be 759.375 ms, so the cap takes over.
  const Case cases[] = {{0, 150ms}, {1, 225ms}, {2, 337500us}, {3, 506250us}, {4, 600ms}, {10, 600ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resendsBefore);
    ReliableChannel ch;
    ch.Enqueue(0, 0, {}, kT0);
    base::MonoTime last = kT0;
    for (int i = 0; i < c.resendsBefore; ++i) {
      // An hour is beyond any timeout, so each call makes exactly one resend and the count before
      // the measured wait is known.
      last += 1h;
      ASSERT_EQ(ch.DueRetransmits(last).Frames.size(), 1u);
    }
    // The limit is inclusive: a millisecond early sends nothing, and the exact timeout resends.
    EXPECT_TRUE(ch.DueRetransmits(last + c.wait - 1ms).Frames.empty());
    EXPECT_EQ(ch.DueRetransmits(last + c.wait).Frames.size(), 1u);
  }
}

TEST(ReliableChannel, SequenceNumbersWrapAround) {
  // Two below the wrap, so the four messages get 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1.
  const uint32_t start = 0xFFFFFFFEu;
  ReliableChannel sender(start), receiver(start);
  std::vector<Bytes> msgs;
  WireFrames frames;
  for (int i = 0; i < 4; ++i) {
    msgs.push_back(pattern(10, static_cast<uint8_t>(i)));
    sender.EnqueueInto(1, 1, msgs.back(), kT0, frames);
  }
  EXPECT_EQ(u32At(frames[1], 0), 0xFFFFFFFFu);
  EXPECT_EQ(u32At(frames[2], 0), 0u);
  // Frame 0 arrives before 0xFFFFFFFF and is parked behind it.
  auto r = receiver.Receive(frames[0]);
  EXPECT_EQ(r.Messages.size(), 1u);
  r = receiver.Receive(frames[2]);
  EXPECT_TRUE(r.Messages.empty());
  // Bit 0 stands for 0xFFFFFFFF + 1, which wraps to 0, the parked frame.
  EXPECT_EQ(ackOf(r.Ack), (AckValue{0xFFFFFFFFu, 1}));
  r = receiver.Receive(frames[1]);
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages[0].Body, msgs[1]);
  EXPECT_EQ(r.Messages[1].Body, msgs[2]);
  EXPECT_EQ(ackOf(r.Ack), (AckValue{1, 0}));
  // Cumulative 1 covers the three frames before the wrap point and just after it, leaving only
  // sequence number 1 unacknowledged.
  sender.ProcessAck(r.Ack);
  EXPECT_EQ(sender.UnackedCount(), 1u);
}

TEST(ReliableChannel, ReassemblyIsBoundedToOneMebibyte) {
  ReliableChannel sender;
  // Exactly the limit, which must still be accepted; the cases further down go one byte over it.
  Bytes big = pattern(kReliableMaxMessageSize, 5);
  {
    ReliableChannel receiver;
    std::vector<DeliveredMessage> got;
    for (ByteView f : sender.Enqueue(1, 3, big, kT0)) {
      auto r = receiver.Receive(f);
      EXPECT_FALSE(r.Overflow);
      for (auto& m : r.Messages) got.push_back(std::move(m));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Body, big);
    // The channel is still usable after a message of the full size.
    EXPECT_FALSE(receiver.DueRetransmits(kT0).Failed);
  }
  struct Case {
    const char* name;
    size_t fragmentBytes;  // sent with the more-fragments flag
    size_t lastBytes;      // then one final frame
  };
  // Both cases total one byte over the limit. The first crosses it with the final frame; the
  // second crosses it while more fragments are announced, so the bound must be checked before a
  // message is complete.
  const Case cases[] = {
      {"final frame crosses the bound", kReliableMaxMessageSize, 1},
      {"fragments alone cross the bound", kReliableMaxMessageSize + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableChannel receiver;
    uint32_t seq = 0;
    bool overflow = false;
    size_t delivered = 0;
    // ASSERT_TRUE returns only from this lambda, so the test goes on after a failed frame. The
    // overflow flag is collected over all frames, because it is reported in the result of a single
    // Receive.
    auto send = [&](size_t n, uint8_t flags) {
      auto r = receiver.Receive(frameBytes(seq++, 0, 2, 0, flags, pattern(n)));
      ASSERT_TRUE(r.Ok);
      overflow = overflow || r.Overflow;
      delivered += r.Messages.size();
    };
    for (size_t left = c.fragmentBytes; left > 0;) {
      size_t n = std::min(left, kReliableMaxFrameBody);
      send(n, kReliableFlagMoreFragments);
      left -= n;
    }
    send(c.lastBytes, 0);
    EXPECT_TRUE(overflow);
    // Nothing of the oversized message, nor anything after it, is delivered.
    send(5, 0);
    EXPECT_EQ(delivered, 0u);
    // Overflow fails the channel for good. It is reported here even though this side has sent
    // nothing and has no frame that could time out.
    auto due = receiver.DueRetransmits(kT0);
    EXPECT_TRUE(due.Failed);
    EXPECT_TRUE(due.Frames.empty());
  }
}

TEST(ReliableChannel, ChannelsReassembleIndependently) {
  ReliableChannel ch;
  Bytes a1 = {'a', '1'}, b1 = {'b', '1'}, a2 = {'a', '2'}, b2 = {'b', '2'};
  // All frames share one sequence, but their fragments interleave. With a single buffer for both
  // channels the messages would mix.
  ch.Receive(frameBytes(0, 0, 1, 0, 1, a1));
  ch.Receive(frameBytes(1, 0, 2, 0, 1, b1));
  auto r1 = ch.Receive(frameBytes(2, 0, 1, 4, 0, a2));
  auto r2 = ch.Receive(frameBytes(3, 0, 2, 5, 0, b2));
  ASSERT_EQ(r1.Messages.size(), 1u);
  ASSERT_EQ(r2.Messages.size(), 1u);
  EXPECT_EQ(r1.Messages[0].Body, (Bytes{'a', '1', 'a', '2'}));
  // The first fragment carried subtype 0 and the last one 4, so the delivered subtype is that of
  // the final fragment.
  EXPECT_EQ(r1.Messages[0].SubType, 4);
  EXPECT_EQ(r2.Messages[0].Body, (Bytes{'b', '1', 'b', '2'}));
  EXPECT_EQ(r2.Messages[0].Channel, 2);
}

// Two channels over a link that loses, duplicates and reorders frames and
// acknowledgements: every message arrives once, intact and in order.
TEST(ReliableChannel, DeliversEverythingInOrderOverAnUnreliableLink) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The start values are spread over the sequence space. Seed 4 begins at 0xFFFFFFFC and seed 8
    // at 0xFFFFFFF8, so those runs also cross the wrap.
    ReliableChannel a(seed * 0x3FFFFFFFu), b(seed * 0x3FFFFFFFu);
    std::deque<Bytes> toB, toA;  // frames towards b, acks towards a
    // One roll decides everything: below 20 the datagram is lost, 20 to 29 duplicates it, and a
    // surviving roll divisible by three swaps the newest entry with a random one, possibly itself.
    auto lossy = [&](std::deque<Bytes>& q, ByteView d) {
      unsigned roll = rng() % 100;
      if (roll < 20) return;  // lost
      q.emplace_back(d.begin(), d.end());
      if (roll < 30) q.emplace_back(d.begin(), d.end());                            // duplicated
      if (q.size() > 1 && roll % 3 == 0) std::swap(q.back(), q[rng() % q.size()]);  // reordered
    };
    std::vector<Bytes> sent, received;
    base::MonoTime t = kT0;
    for (int step = 0; step < 3000; ++step) {
      // The window the TCP bridge keeps, so the link never collapses.
      if (step < 1000 && a.UnackedCount() < 40 && rng() % 2 == 0) {
        // Up to 2499 bytes means at most three frames. With fewer than 40 outstanding beforehand
        // there are at most 42, well inside the receiver's 64-frame window.
        sent.push_back(pattern(rng() % 2500, static_cast<uint8_t>(step)));
        for (ByteView f : a.Enqueue(0, 1, sent.back(), t)) lossy(toB, f);
      }
      while (!toB.empty()) {
        auto r = b.Receive(toB.front());
        toB.pop_front();
        ASSERT_TRUE(r.Ok);
        for (auto& m : r.Messages) received.push_back(std::move(m.Body));
        // Acknowledgements suffer the same losses. A lost one is made up for by a later one or by
        // the answer to a resent frame.
        lossy(toA, r.Ack);
      }
      while (!toA.empty()) {
        a.ProcessAck(toA.front());
        toA.pop_front();
      }
      // New messages stop after step 1000, which leaves 2000 ticks, or 30 seconds of invented
      // time, for resends to drain the link.
      t += 15ms;
      auto due = a.DueRetransmits(t);
      ASSERT_FALSE(due.Failed);
      for (ByteView f : due.Frames) lossy(toB, f);
    }
    // Comparing the whole lists catches lost, doubled, damaged and reordered messages alike.
    EXPECT_EQ(received, sent);
    EXPECT_EQ(a.UnackedCount(), 0u);
  }
}

TEST(ReliableChannel, ConcurrentSendersAndAcknowledgersKeepCountsConsistent) {
  ReliableChannel sender, receiver;
  constexpr int kPerThread = 2000;
  // Guards only the queue. The channels are called without any outer lock, so they must do their
  // own locking.
  std::mutex linkMu;
  std::deque<Bytes> link;
  std::vector<std::thread> threads;
  for (int th = 0; th < 3; ++th) {
    threads.emplace_back([&] {
      WireFrames frames;
      for (int i = 0; i < kPerThread; ++i) {
        frames.clear();
        // Each thread has its own frame list. The frame is numbered here but queued later under
        // the lock, so frames of different threads can enter the link out of order.
        sender.EnqueueInto(0, 0, pattern(10), base::MonoNow(), frames);
        std::lock_guard<std::mutex> lock(linkMu);
        link.emplace_back(frames[0].begin(), frames[0].end());
      }
    });
  }
  size_t delivered = 0;
  // Only this thread changes the delivered count, and the main thread reads it after the join, so
  // it needs no lock.
  std::thread rx([&] {
    WireFrames due;
    while (delivered < 3 * kPerThread) {
      Bytes f;
      {
        std::lock_guard<std::mutex> lock(linkMu);
        if (!link.empty()) {
          f = std::move(link.front());
          link.pop_front();
        }
      }
      // A frame always has a header, so an empty buffer can only mean that the link was empty.
      if (f.empty()) {
        // A sender preempted between enqueueing and handing its frame over
        // can leave the receiver 64 frames behind; resending recovers.
        due.clear();
        // This runs beside the sending threads. A failed assertion here leaves only this thread's
        // function, and the counts checked at the end then fall short.
        ASSERT_FALSE(sender.DueRetransmitsInto(base::MonoNow(), due));
        std::lock_guard<std::mutex> lock(linkMu);
        for (ByteView d : due) link.emplace_back(d.begin(), d.end());
        continue;
      }
      auto r = receiver.Receive(f);
      delivered += r.Messages.size();
      sender.ProcessAck(r.Ack);
      (void)sender.UnackedCount();
    }
  });
  for (auto& t : threads) t.join();
  rx.join();
  EXPECT_EQ(delivered, 3u * kPerThread);
  // The last delivery and its acknowledgement happen in the same loop pass, so no frame may be
  // left once the thread has ended.
  EXPECT_EQ(sender.UnackedCount(), 0u);
}

// A sender that waits for window space only on AckNotify, with no timer to
// fall back on, must never miss the acknowledgement that frees the window.
TEST(ReliableChannel, WindowWaiterNeverMissesAnAcknowledgement) {
  constexpr int kMessages = 20000;
  // A window this small makes the sender wait often, which gives a missed signal many chances to
  // show. A miss would appear as a test that hangs, not as a failed check.
  constexpr size_t kWindow = 4;
  ReliableChannel sender, receiver;
  std::mutex linkMu;
  std::deque<Bytes> link;
  // A single sender and a queue that loses nothing keep the frames in order, so no resend is
  // needed, and none is made that could hide a missed signal.
  std::thread tx([&] {
    WireFrames frames;
    auto ctx = base::Context::Background();
    // The count is checked again after each take, since a token may come from an earlier
    // acknowledgement that did not free enough. Taking a token alone does not prove that there is
    // room.
    for (int i = 0; i < kMessages; ++i) {
      while (sender.UnackedCount() >= kWindow) sender.AckNotify().Take(*ctx);
      frames.clear();
      sender.EnqueueInto(1, 3, pattern(20), base::MonoNow(), frames);
      std::lock_guard<std::mutex> lock(linkMu);
      link.emplace_back(frames[0].begin(), frames[0].end());
    }
  });
  int delivered = 0;
  while (delivered < kMessages) {
    Bytes f;
    {
      std::lock_guard<std::mutex> lock(linkMu);
      // Polls without sleeping; the continue also releases the lock, so the sender can get in to
      // add a frame.
      if (link.empty()) continue;
      f = std::move(link.front());
      link.pop_front();
    }
    auto r = receiver.Receive(f);
    delivered += static_cast<int>(r.Messages.size());
    // This is the only thing that frees frames and signals the waiting sender, so it has to follow
    // every received frame.
    sender.ProcessAck(r.Ack);
  }
  tx.join();
  EXPECT_EQ(delivered, kMessages);
}

}  // namespace
}  // namespace tessaro::protocol
