/*
 * Checks the FEC frame parsers at their limits, and the XOR and Reed-Solomon decoders against
 * parity made by the protocol's own encoders. A decoder test encodes a group, hands the packets
 * that "arrived" to OnMedia and the encoded parity to OnParity, then compares what is rebuilt with
 * what was sent, byte for byte. Either call can complete a group: OnParity when enough is already
 * there, OnMedia when a late packet closes the gap. Other tests cover contradictory parity,
 * sequence wrap-around and the limits on waiting groups.
 */
#include "tools/phone/fec_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "protocol/fec.h"
#include "protocol/fec_rs.h"

namespace tessaro::phone {
namespace {

using protocol::FECEncoder;
using protocol::FECFrame;
using protocol::RSFECEncoder;
using protocol::RSFECFrame;

// The bytes depend on seed and position, so a rebuild from the wrong packet or at a shifted offset
// shows up in the comparison. n must be at least 1, because the first byte is overwritten.
base::Bytes packet(size_t n, uint8_t seed) {
  base::Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  // Keep clear of the video packet type so the encoder treats it as plain media.
  p[0] = 0xF0;
  return p;
}

// The header is six bytes: base sequence (2), count, stride and length XOR (2). Most cases spoil a
// single field of an otherwise valid frame; in the last one all bytes are 2, so count and stride
// pass and only the payload length is left to refuse.
TEST(ParseFECFrame, RejectsMalformedFrames) {
  struct Case {
    const char* name;
    base::Bytes frame;
  } cases[] = {
      {"empty", {}},
      {"header only", {0, 1, 2, 1, 0, 5}},
      {"count 1", {0, 1, 1, 1, 0, 5, 9}},
      {"count 17", {0, 1, 17, 1, 0, 5, 9}},
      {"stride 0", {0, 1, 2, 0, 0, 5, 9}},
      {"stride 5", {0, 1, 2, 5, 0, 5, 9}},
      {"payload 1401", base::Bytes(6 + 1401, 2)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseFECFrame(c.frame).has_value()) << c.name;
}

TEST(ParseFECFrame, ReadsWhatEncodeWrites) {
  // Count 16, stride 4 and 1400 bytes are the largest values accepted, one step inside the cases
  // refused above. The base 0xFFFE makes the group run past the end of the sequence space, which
  // is no reason to refuse it.
  FECFrame f{0xFFFE, 16, 4, 0x1234, base::Bytes(1400, 0x5A)};
  auto back = ParseFECFrame(f.Encode());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->BaseSeq, f.BaseSeq);
  EXPECT_EQ(back->Count, f.Count);
  EXPECT_EQ(back->Stride, f.Stride);
  EXPECT_EQ(back->LengthXOR, f.LengthXOR);
  EXPECT_EQ(back->Payload, f.Payload);
}

TEST(ParseRSFECFrame, RejectsMalformedFrames) {
  // Building through Encode lets a case push one argument out of range and keep the rest valid,
  // starting from k 8, m 2.
  auto frame = [](uint16_t group, uint8_t k, uint8_t m, uint8_t idx, uint8_t flags, size_t n) {
    RSFECFrame f{group, 7, k, m, idx, flags, 0, base::Bytes(n, 3)};
    return f.Encode();
  };
  struct Case {
    const char* name;
    base::Bytes frame;
  } cases[] = {
      {"empty", {}},
      {"header only", base::Bytes(10, 1)},
      {"group 0", frame(0, 8, 2, 0, 0, 5)},
      {"k 1", frame(1, 1, 2, 0, 0, 5)},
      {"k 17", frame(1, 17, 2, 0, 0, 5)},
      {"m 0", frame(1, 8, 0, 0, 0, 5)},
      {"m 5", frame(1, 8, 5, 0, 0, 5)},
      {"index m", frame(1, 8, 2, 2, 0, 5)},
      {"flags 2", frame(1, 8, 2, 1, 2, 5)},
      {"payload 1401", frame(1, 8, 2, 1, 0, 1401)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseRSFECFrame(c.frame).has_value()) << c.name;
  // All the upper limits at once: the index may reach m - 1, here 3, and the flags may be 1 but
  // not 2.
  EXPECT_TRUE(ParseRSFECFrame(frame(65535, 16, 4, 3, 1, 1400)).has_value());
}

// A group of four, the third packet the shortest and lost: it comes back with
// its own length, not the parity's.
TEST(XORFECDecoder, RebuildsOneLostPacketWithItsTrueLength) {
  FECEncoder enc;
  enc.Configure({4, 1});
  std::vector<base::Bytes> sent{packet(300, 1), packet(120, 2), packet(17, 3), packet(299, 4)};
  XORFECDecoder dec;
  std::optional<FECFrame> parity;
  for (uint16_t s = 0; s < 4; ++s) {
    // Overwritten on each pass, so after the loop it holds the result for the fourth packet, the
    // one that closes the group.
    parity = enc.Ingest(s, sent[s]);
    if (s != 2) {
      EXPECT_TRUE(dec.OnMedia(s, sent[s]).empty());
    }
  }
  ASSERT_TRUE(parity.has_value());
  auto r = dec.OnParity(parity->Encode());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Outcome, FECOutcome::kRecovered);
  EXPECT_EQ(r->Missing, 1);
  ASSERT_EQ(r->Packets.size(), 1u);
  // The length comes from the XOR of all lengths: 300 ^ 120 ^ 17 ^ 299 = 110, and 110 ^ 300 ^ 120
  // ^ 299 = 17. Without it the packet would come back padded to the parity's 300 bytes.
  EXPECT_EQ(r->Packets[0], (RecoveredPacket{2, sent[2]}));

  // The rebuilt packet now counts as received: the same parity again finds nothing missing.
  auto again = dec.OnParity(parity->Encode());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Outcome, FECOutcome::kComplete);
  EXPECT_TRUE(dec.OnMedia(2, sent[2]).empty());
}

TEST(XORFECDecoder, TwoLossesWaitUntilALateArrivalLeavesOne) {
  FECEncoder enc;
  // Three packets per group, two apart, so two groups interleave and six packets yield two
  // parities.
  enc.Configure({3, 2});
  std::vector<base::Bytes> sent;
  std::vector<FECFrame> parity;
  for (uint16_t s = 0; s < 6; ++s) {
    sent.push_back(packet(50 + s * 40, static_cast<uint8_t>(s)));
    if (auto f = enc.Ingest(static_cast<uint16_t>(1000 + s), sent.back())) parity.push_back(*f);
  }
  ASSERT_EQ(parity.size(), 2u);  // lanes 1000, 1002, 1004 and 1001, 1003, 1005
  XORFECDecoder dec;
  // The odd lane arrives whole, which must not help the even lane: parity[0] still misses all
  // three of its packets.
  for (uint16_t s : {1001, 1003, 1005}) dec.OnMedia(s, sent[s - 1000]);
  auto r = dec.OnParity(parity[0].Encode());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Outcome, FECOutcome::kWaiting);
  EXPECT_EQ(r->Missing, 3);
  EXPECT_TRUE(r->Packets.empty());
  EXPECT_TRUE(dec.OnMedia(1000, sent[0]).empty());  // still two missing
  // Now 1000 and 1004 are known and only 1002 is missing, so this media packet triggers the
  // rebuild.
  auto rebuilt = dec.OnMedia(1004, sent[4]);
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], (RecoveredPacket{1002, sent[2]}));
  EXPECT_EQ(dec.PendingGroups(), 0u);
}

TEST(XORFECDecoder, ParityThatContradictsTheMediaRebuildsNothing) {
  FECEncoder enc;
  enc.Configure({2, 1});
  base::Bytes a = packet(100, 1), b = packet(60, 2);
  enc.Ingest(0, a);
  // The group is 100 and 60 bytes long, so the parity has 100 bytes and LengthXOR is 100 ^ 60 =
  // 88. With 0x0400 flipped, the lost packet would come out at 1084 bytes.
  FECFrame f = *enc.Ingest(1, b);
  struct Case {
    const char* name;
    FECFrame frame;
    base::Bytes known;
  } cases[] = {
      // The length field claims a packet longer than the parity.
      {"length beyond parity", {0, 2, 1, static_cast<uint16_t>(f.LengthXOR ^ 0x0400), f.Payload}, a},
      // Bytes past the rebuilt packet's end fail to cancel.
      {"stray tail",
       {0, 2, 1, f.LengthXOR,
        [&] {
          base::Bytes p = f.Payload;
          // The lost packet ends at 60, so byte 80 must cancel to zero against the known packet;
          // the flipped bit keeps it from doing so.
          p[80] ^= 1;
          return p;
        }()},
       a},
      // A received packet longer than the parity cannot belong to the group.
      {"member longer than parity", f, packet(101, 1)},
      // Both packets shorter than the parity: the longest must match it.
      {"no packet as long as parity", {0, 2, 1, static_cast<uint16_t>(50 ^ 70), f.Payload}, packet(50, 9)},
  };
  for (const auto& c : cases) {
    // A new decoder for each case, so that nothing stored by one can affect the next.
    XORFECDecoder dec;
    dec.OnMedia(0, c.known);
    auto r = dec.OnParity(c.frame.Encode());
    EXPECT_FALSE(r.has_value()) << c.name;
    // A contradictory group is dropped and not left waiting, since more media can't mend it.
    EXPECT_EQ(dec.PendingGroups(), 0u) << c.name;
  }
}

// After the 16-bit sequence has come round, a slot must not hand out the
// packet of an earlier turn: the parity would then look complete, or worse,
// rebuild from the wrong bytes.
TEST(XORFECDecoder, MediaFromAnEarlierTurnOfTheSequenceIsForgotten) {
  XORFECDecoder dec;
  dec.OnMedia(100, packet(40, 1));
  // Each jump is shorter than half of the 65536 numbers and so counts as forward; 60000 to 90 is
  // 5626 steps. Going from 100 straight to 90 would look like an old packet instead.
  for (uint16_t s : {20000, 40000, 60000, 90}) dec.OnMedia(s, packet(10, 2));

  FECEncoder enc;
  enc.Configure({2, 1});
  // The new packet 100 is as long as the old one, 40 bytes, so a length check couldn't tell them
  // apart; only forgetting the old one gives the right result.
  base::Bytes fresh = packet(40, 3), next = packet(25, 4);
  enc.Ingest(100, fresh);
  FECFrame f = *enc.Ingest(101, next);
  dec.OnMedia(101, next);
  auto r = dec.OnParity(f.Encode());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Outcome, FECOutcome::kRecovered);
  ASSERT_EQ(r->Packets.size(), 1u);
  EXPECT_EQ(r->Packets[0], (RecoveredPacket{100, fresh}));
}

TEST(XORFECDecoder, WaitingGroupsAreForgottenOnceTheStreamMovesOn) {
  FECEncoder enc;
  enc.Configure({3, 1});
  std::vector<base::Bytes> sent{packet(30, 1), packet(31, 2), packet(32, 3)};
  enc.Ingest(0, sent[0]);
  enc.Ingest(1, sent[1]);
  FECFrame f = *enc.Ingest(2, sent[2]);
  XORFECDecoder dec;
  dec.OnMedia(0, sent[0]);
  // Packets 1 and 2 are missing. If the group were still held at the end, the arrival of packet 1
  // would leave one gap and rebuild packet 2.
  ASSERT_EQ(dec.OnParity(f.Encode())->Outcome, FECOutcome::kWaiting);
  EXPECT_EQ(dec.PendingGroups(), 1u);
  // A window's worth of newer media later, the group is gone, and packet 1
  // (too old to be stored now) rebuilds nothing.
  for (uint16_t s = 3; s < 3 + kFECMediaWindow + 8; ++s) dec.OnMedia(s, packet(10, 5));
  EXPECT_EQ(dec.PendingGroups(), 0u);
  EXPECT_TRUE(dec.OnMedia(1, sent[1]).empty());
}

struct RSBlock {
  std::vector<base::Bytes> sent;
  std::vector<RSFECFrame> parity;
};

// Encodes one block of k packets whose sequence numbers start at base and may wrap. The parity
// frames must appear with the k-th packet and not before.
RSBlock encodeBlock(int k, int m, uint16_t base) {
  RSFECEncoder enc;
  enc.Configure(k, m, 0, 0, false);
  RSBlock b;
  for (int j = 0; j < k; ++j) {
    // Lengths vary between 1 and 1400 and are never zero: the first five are 1, 398, 795, 1192 and
    // 189. Unequal lengths make the decoder restore each packet's own size.
    b.sent.push_back(packet(static_cast<size_t>(1 + (j * 397) % 1400), static_cast<uint8_t>(j)));
    auto frames = enc.Ingest(static_cast<uint16_t>(base + j), b.sent.back());
    if (j < k - 1) {
      EXPECT_TRUE(frames.empty());
    }
    for (auto& f : frames) b.parity.push_back(f);
  }
  return b;
}

TEST(RSFECDecoder, RebuildsAsManyLossesAsParityArrived) {
  RSBlock b = encodeBlock(8, 3, 65533);  // the block wraps the sequence space
  ASSERT_EQ(b.parity.size(), 3u);
  RSFECDecoder dec;
  // Positions in the block, not sequence numbers: they stand for 65533, 1 and 4.
  std::vector<int> lost{0, 4, 7};
  for (int j = 0; j < 8; ++j) {
    if (std::find(lost.begin(), lost.end(), j) == lost.end())
      dec.OnMedia(static_cast<uint16_t>(65533 + j), b.sent[j]);
  }
  // The parity frames arrive in the order 2, 0, 1, which must not matter. Three losses need three
  // of them, so the first two only wait.
  auto r0 = dec.OnParity(b.parity[2].Encode());
  ASSERT_TRUE(r0.has_value());
  EXPECT_EQ(r0->Outcome, FECOutcome::kWaiting);
  EXPECT_EQ(r0->Missing, 3);
  auto r1 = dec.OnParity(b.parity[0].Encode());
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->Outcome, FECOutcome::kWaiting);
  auto r2 = dec.OnParity(b.parity[1].Encode());
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(r2->Outcome, FECOutcome::kRecovered);
  ASSERT_EQ(r2->Packets.size(), 3u);
  // Rebuilt packets are expected in block order, on both sides of the wrap.
  for (size_t i = 0; i < lost.size(); ++i) {
    EXPECT_EQ(r2->Packets[i], (RecoveredPacket{static_cast<uint16_t>(65533 + lost[i]), b.sent[lost[i]]}));
  }
}

TEST(RSFECDecoder, BeyondItsPowerItWaitsAndALateArrivalCompletes) {
  RSBlock b = encodeBlock(5, 1, 10);
  RSFECDecoder dec;
  // Packets 11 and 13 are missing, one more than a single parity can repair. When 13 arrives late,
  // the stored parity suffices for 11.
  for (int j : {0, 2, 4}) dec.OnMedia(static_cast<uint16_t>(10 + j), b.sent[j]);
  auto r = dec.OnParity(b.parity[0].Encode());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Outcome, FECOutcome::kWaiting);
  EXPECT_EQ(r->Missing, 2);
  EXPECT_TRUE(r->Packets.empty());
  auto rebuilt = dec.OnMedia(13, b.sent[3]);
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], (RecoveredPacket{11, b.sent[1]}));
}

TEST(RSFECDecoder, InconsistentParityRebuildsNothing) {
  RSBlock b = encodeBlock(4, 2, 0);
  struct Case {
    const char* name;
    std::function<void(RSFECFrame&, std::vector<base::Bytes>&)> spoil;
  } cases[] = {
      {"length field flipped", [](auto& p, auto&) { p.CodedLenField ^= 0x4000; }},
      {"padding does not cancel", [](auto& p, auto&) { p.CodedPayload.back() ^= 0x10; }},
      {"received packet longer than block", [](auto&, auto& s) { s[0].resize(1400, 1); }},
  };
  for (const auto& c : cases) {
    // Copies, so that the damage done by one case doesn't carry over to the next.
    RSFECFrame parity = b.parity[0];
    std::vector<base::Bytes> sent = b.sent;
    c.spoil(parity, sent);
    RSFECDecoder dec;
    for (int j : {0, 2, 3}) dec.OnMedia(static_cast<uint16_t>(j), sent[j]);
    EXPECT_FALSE(dec.OnParity(parity.Encode()).has_value()) << c.name;
    EXPECT_EQ(dec.PendingGroups(), 0u) << c.name;
  }
}

TEST(RSFECDecoder, PendingBlocksAreBoundedOldestFirst) {
  RSFECDecoder dec;
  std::vector<RSBlock> blocks;
  // One block more than the decoder may keep, so the last one forces the oldest out. Block b
  // covers the sequence numbers 2b and 2b + 1.
  for (int b = 0; b < static_cast<int>(kFECMaxPendingGroups) + 1; ++b) {
    blocks.push_back(encodeBlock(2, 1, static_cast<uint16_t>(b * 2)));
    // Nothing of the block arrived, so every one waits.
    RSFECFrame f = blocks.back().parity[0];
    // Every block comes from a new encoder, so the test numbers the groups itself to keep them
    // distinct. It starts at 1 because the parser refuses group 0.
    f.GroupID = static_cast<uint16_t>(b + 1);
    ASSERT_EQ(dec.OnParity(f.Encode())->Outcome, FECOutcome::kWaiting);
  }
  EXPECT_EQ(dec.PendingGroups(), kFECMaxPendingGroups);
  // The first block was pushed out; the newest still completes.
  EXPECT_TRUE(dec.OnMedia(0, blocks[0].sent[0]).empty());
  // First sequence number of the newest block, whose index is kFECMaxPendingGroups. With this
  // packet in, the stored parity rebuilds its partner.
  uint16_t last = static_cast<uint16_t>(kFECMaxPendingGroups * 2);
  auto rebuilt = dec.OnMedia(last, blocks.back().sent[0]);
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], (RecoveredPacket{static_cast<uint16_t>(last + 1), blocks.back().sent[1]}));
}

}  // namespace
}  // namespace tessaro::phone
