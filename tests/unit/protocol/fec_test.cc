/*
 * Feeds packets in sequence order to the XOR encoder and the Reed-Solomon encoder and checks when
 * parity comes out and which packets it covers. Ingest is the one data path: it buffers a packet
 * and returns nothing until a group fills up or has to be closed early. Configure comes first and
 * may come again in mid-stream, where the rules for a group already open matter most. Packets are
 * built by hand, either plain media or video with a readable header, and expected parity is worked
 * out again here by plain XOR or by cauchyEncode.
 */
#include "protocol/fec.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "protocol/fec_rs.h"
#include "protocol/video.h"

namespace tessaro::protocol {
namespace {

// Plain media: the first byte keeps it from looking like a video packet.
base::Bytes media(size_t n, uint8_t seed) {
  base::Bytes p(n);
  // The seed and the step of 13 give packets different contents, so a parity built from the wrong
  // members shows up.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
  // The guard is needed because one test asks for an empty packet.
  if (n > 0) p[0] = 0xF1;
  return p;
}

// A video packet: unit `unit` of frame `frame`, which has `sourceUnits` data units.
base::Bytes video(uint16_t frame, uint16_t unit, int sourceUnits, size_t n = 100) {
  base::Bytes p(n, 0x33);
  p[0] = 0x02;
  p[3] = static_cast<uint8_t>(frame >> 8);
  p[4] = static_cast<uint8_t>(frame);
  // The top 11 bits hold the unit index, the next 11 the total minus one, and the low 10 the FEC
  // units. Unit 37 of 45 gives 37 << 21 | 44 << 10 = 0x04A0B000, stored with the high byte first.
  uint32_t w = uint32_t{unit} << 21 | uint32_t(sourceUnits - 1) << 10;  // no console FEC units
  p[5] = static_cast<uint8_t>(w >> 24);
  p[6] = static_cast<uint8_t>(w >> 16);
  p[7] = static_cast<uint8_t>(w >> 8);
  p[8] = static_cast<uint8_t>(w);
  return p;
}

// Shorter packets count as padded with zeros. The result grows when a longer packet arrives, and
// the bytes gathered so far stay in place.
base::Bytes xorOf(const std::vector<base::Bytes>& packets) {
  base::Bytes out;
  for (const auto& p : packets) {
    if (out.size() < p.size()) out.resize(p.size(), 0);
    for (size_t i = 0; i < p.size(); ++i) out[i] ^= p[i];
  }
  return out;
}

// A value below the minimum becomes 0 and is not raised to the minimum, so a group size of 1 turns
// protection off and does not become 2.
TEST(ClampIntRangeOrZero, ClampsHighAndZeroesLow) {
  EXPECT_EQ(clampIntRangeOrZero(1, 2, 16), 0);
  EXPECT_EQ(clampIntRangeOrZero(-3, 2, 16), 0);
  EXPECT_EQ(clampIntRangeOrZero(2, 2, 16), 2);
  EXPECT_EQ(clampIntRangeOrZero(17, 2, 16), 16);
}

TEST(FECEncoder, ConfigureClampsGroupSizeAndStride) {
  struct Case {
    // Stride is held to 1..4, unlike the group size, which may fall to 0. So {1, 9} becomes {0,
    // 4}: switched off, but with a valid stride.
    FECConfig in, want;
  } cases[] = {
      {{1, 9}, {0, 4}}, {{20, 0}, {16, 1}}, {{-5, -1}, {0, 1}}, {{4, 2}, {4, 2}}, {{2, 4}, {2, 4}},
  };
  for (const auto& c : cases) {
    FECEncoder enc;
    enc.Configure(c.in);
    EXPECT_EQ(enc.Config(), c.want) << c.in.GroupSize << "/" << c.in.Stride;
  }
}

TEST(FECEncoder, InterleavedLanesEachCloseTheirOwnGroup) {
  FECEncoder enc;
  // With stride 2, even and odd sequences form separate groups, so two packets lost in a row cost
  // each group one packet, which XOR parity can restore. The groups fill at sequences 6 and 7.
  enc.Configure({4, 2});
  std::vector<base::Bytes> sent;
  std::vector<std::optional<FECFrame>> out;
  for (uint16_t s = 0; s < 8; ++s) {
    sent.push_back(media(20 + s * 10, static_cast<uint8_t>(s)));
    out.push_back(enc.Ingest(s, sent.back()));
  }
  for (int s = 0; s < 6; ++s) EXPECT_FALSE(out[s].has_value()) << s;
  ASSERT_TRUE(out[6].has_value());
  ASSERT_TRUE(out[7].has_value());
  for (int lane = 0; lane < 2; ++lane) {
    const FECFrame& f = *out[6 + lane];
    EXPECT_EQ(f.BaseSeq, lane);
    EXPECT_EQ(f.Count, 4);
    EXPECT_EQ(f.Stride, 2);
    std::vector<base::Bytes> members{sent[lane], sent[lane + 2], sent[lane + 4], sent[lane + 6]};
    // XORing the field with the lengths that did arrive gives the missing one. Lane 0 has 20, 40,
    // 60 and 80, whose XOR is 80; if the 60 is lost, 80 ^ 20 ^ 40 ^ 80 = 60.
    uint16_t lengths = 0;
    for (const auto& m : members) lengths ^= static_cast<uint16_t>(m.size());
    EXPECT_EQ(f.LengthXOR, lengths);
    EXPECT_EQ(f.Payload, xorOf(members));
  }
}

TEST(FECEncoder, AGapAbandonsEveryOpenGroup) {
  FECEncoder enc;
  enc.Configure({4, 2});
  // Both lanes hold two packets when sequence 4 goes missing. A frame names its members only by
  // base, count and stride, so it could not describe a group with a hole.
  for (uint16_t s = 0; s <= 3; ++s) EXPECT_FALSE(enc.Ingest(s, media(10, 1)).has_value());
  std::vector<std::optional<FECFrame>> out;
  for (uint16_t s = 5; s <= 12; ++s) out.push_back(enc.Ingest(s, media(10, static_cast<uint8_t>(s))));
  // 5 opens lane 0 (5, 7, 9, 11), 6 lane 1 (6, 8, 10, 12); nothing from before the gap survives.
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(out[i].has_value()) << i;
  ASSERT_TRUE(out[6].has_value());
  EXPECT_EQ(out[6]->BaseSeq, 5);
  ASSERT_TRUE(out[7].has_value());
  EXPECT_EQ(out[7]->BaseSeq, 6);
}

TEST(FECEncoder, LengthFieldIsTheXorOfLengthsAndParityTheLongest) {
  FECEncoder enc;
  enc.Configure({2, 1});
  base::Bytes a = media(100, 1), b = media(60, 2);
  EXPECT_FALSE(enc.Ingest(9, a).has_value());
  std::optional<FECFrame> f = enc.Ingest(10, b);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->LengthXOR, 100 ^ 60);
  EXPECT_EQ(f->Payload.size(), 100u);
  EXPECT_EQ(f->Payload, xorOf({a, b}));

  base::Bytes wire = f->Encode();
  ASSERT_EQ(wire.size(), 106u);
  // The six header bytes are the base sequence, the count, the stride and the XOR of the lengths,
  // with two-byte fields high byte first. The 100 parity bytes follow, which makes 106.
  EXPECT_EQ(base::Bytes(wire.begin(), wire.begin() + 6), (base::Bytes{0, 9, 2, 1, 0, 100 ^ 60}));
}

TEST(FECEncoder, GroupsFollowTheSequenceAcrossItsWrap) {
  FECEncoder enc;
  enc.Configure({4, 1});
  std::optional<FECFrame> f;
  // Sequence 0 after 65535 is the next number and not a gap, so the four packets make one group.
  for (uint16_t s : {65534, 65535, 0, 1}) f = enc.Ingest(s, media(5, 1));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->BaseSeq, 65534);
}

TEST(FECEncoder, OversizedOrEmptyPacketIsSkippedAndBreaksTheRun) {
  for (size_t bad : {size_t{0}, size_t{1401}}) {
    FECEncoder enc;
    enc.Configure({3, 1});
    enc.Ingest(0, media(10, 1));
    enc.Ingest(1, media(10, 2));
    // A usable third packet would have completed the group here, so the empty result shows that it
    // was not counted.
    EXPECT_FALSE(enc.Ingest(2, media(bad, 3)).has_value()) << bad;
    // 3 looks like a gap after 1: the group of 0 and 1 is gone and 3 starts anew.
    EXPECT_FALSE(enc.Ingest(3, media(10, 4)).has_value());
    EXPECT_FALSE(enc.Ingest(4, media(10, 5)).has_value());
    std::optional<FECFrame> f = enc.Ingest(5, media(10, 6));
    ASSERT_TRUE(f.has_value()) << bad;
    EXPECT_EQ(f->BaseSeq, 3);
  }
}

TEST(FECEncoder, ReconfiguringDropsOpenGroupsButTheSameConfigurationKeepsThem) {
  FECEncoder enc;
  enc.Configure({2, 1});
  enc.Ingest(0, media(10, 1));
  // Setting the same values again must change nothing, because a caller that repeats its settings
  // would otherwise break up group after group.
  enc.Configure({2, 1});
  EXPECT_TRUE(enc.Ingest(1, media(10, 2)).has_value());

  enc.Ingest(2, media(10, 1));
  // Sequence 2 was waiting in a group of 2. The new size drops it, and the next group runs from 3
  // to 5.
  enc.Configure({3, 1});
  EXPECT_FALSE(enc.Ingest(3, media(10, 2)).has_value());
  EXPECT_FALSE(enc.Ingest(4, media(10, 2)).has_value());
  std::optional<FECFrame> f = enc.Ingest(5, media(10, 2));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->BaseSeq, 3);

  // A size of 1 is clamped to 0, so the encoder is now off and the packet gives nothing.
  enc.Configure({1, 1});
  EXPECT_FALSE(enc.Ingest(6, media(10, 2)).has_value());
}

TEST(ParseVideoHeader, ReadsFrameAndUnitFields) {
  base::Bytes p = video(0xBEEF, 37, 45);
  VideoHeader h = ParseVideoHeader(p);
  EXPECT_TRUE(h.Valid);
  EXPECT_EQ(h.FrameIndex, 0xBEEF);
  EXPECT_EQ(h.UnitIndex, 37);
  EXPECT_EQ(h.SourceUnits, 45);

  // Validity needs more than the bytes that are read: the fields end at byte 8, yet 23 bytes are
  // still too few. Only the low bits of the first byte select the type, so 0x72 passes and 0x03
  // does not.
  struct Case {
    const char* name;
    base::Bytes payload;
    bool valid;
    int sourceUnits;
  } cases[] = {
      {"23 bytes", base::Bytes(p.begin(), p.begin() + 23), false, 0},
      {"empty", {}, false, 0},
      {"type in low bits only",
       [&] {
         auto q = p;
         q[0] = 0x72;
         return q;
       }(),
       true, 45},
      {"other type",
       [&] {
         auto q = p;
         q[0] = 0x03;
         return q;
       }(),
       false, 0},
      // total 4 units of which 10 are console FEC: no source units, not negative.
      {"more FEC than total",
       [&] {
         auto q = p;
         q[5] = 0;
         q[6] = 0;
         // Bytes 7 and 8 form 0x0C0A: the upper bits hold 3, for 4 units, and the low ten bits
         // hold 10.
         q[7] = 0x0C;
         q[8] = 0x0A;
         return q;
       }(),
       true, 0},
      // 11-bit total - 1 = 0x7FF, 10-bit FEC = 0x3FF.
      {"field maxima",
       [&] {
         // The total is 2048 units, and taking off 1023 leaves 1025.
         auto q = p;
         q[5] = 0xFF;
         q[6] = 0xFF;
         q[7] = 0xFF;
         q[8] = 0xFF;
         return q;
       }(),
       true, 0x7FF - 0x3FF + 1},
  };
  for (const auto& c : cases) {
    VideoHeader v = ParseVideoHeader(c.payload);
    EXPECT_EQ(v.Valid, c.valid) << c.name;
    EXPECT_EQ(v.SourceUnits, c.sourceUnits) << c.name;
  }
}

TEST(RSFECConfig, EnabledByOrdinaryOrBoostedKeyframeSettings) {
  // A pair needs at least 2 sources and some parity to count. The keyframe pair also needs the
  // boost flag: 10 and 2 without it leave the encoder off.
  struct Case {
    RSFECConfig c;
    bool want;
  } cases[] = {
      {{8, 2, 0, 0, false}, true}, {{1, 2, 0, 0, false}, false},  {{8, 0, 0, 0, false}, false},
      {{0, 0, 10, 2, true}, true}, {{0, 0, 10, 2, false}, false}, {{0, 0, 1, 2, true}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.c.IsEnabled(), c.want) << c.c.SourceCount << c.c.KeyframeSourceCount;
}

TEST(RSFECEncoder, ConfigureClampsEveryCount) {
  RSFECEncoder enc;
  // Source counts follow the zero-or-clamp rule, so 1 becomes 0 and 20 becomes 16. Parity counts
  // are held to 0..4, so 5 becomes 4 and -1 becomes 0.
  enc.Configure(1, 5, 20, -1, false);
  EXPECT_EQ(enc.Config(), (RSFECConfig{0, 4, 16, 0, false}));
  enc.Configure(17, 0, 2, 9, true);
  EXPECT_EQ(enc.Config(), (RSFECConfig{16, 0, 2, 4, true}));
}

// Rebuilds the shards the encoder works on: a two-byte length, the packet, then zeros up to the
// longest packet. Because the length is coded along with the data, a restored packet can be cut to
// its true size. Beside a packet of 5 bytes, one of 3 becomes 0, 3, its three bytes and two zeros.
std::vector<base::Bytes> lengthPrefixedShards(const std::vector<base::Bytes>& packets) {
  size_t longest = 0;
  for (const auto& p : packets) longest = std::max(longest, p.size());
  std::vector<base::Bytes> shards;
  for (const auto& p : packets) {
    base::Bytes s(2 + longest, 0);
    s[0] = static_cast<uint8_t>(p.size() >> 8);
    s[1] = static_cast<uint8_t>(p.size());
    std::copy(p.begin(), p.end(), s.begin() + 2);
    shards.push_back(s);
  }
  return shards;
}

TEST(RSFECEncoder, FullBlockGivesOneFramePerParityRow) {
  RSFECEncoder enc;
  enc.Configure(8, 2, 0, 0, false);
  std::vector<base::Bytes> sent;
  std::vector<RSFECFrame> frames;
  for (uint16_t s = 0; s < 8; ++s) {
    // Sizes run from 1 to 1051 bytes, so each shard but the last needs padding.
    sent.push_back(media(1 + s * 150, static_cast<uint8_t>(s)));
    auto out = enc.Ingest(static_cast<uint16_t>(500 + s), sent.back());
    if (s < 7) {
      EXPECT_TRUE(out.empty()) << s;
    }
    frames.insert(frames.end(), out.begin(), out.end());
  }
  ASSERT_EQ(frames.size(), 2u);
  std::vector<base::Bytes> shards = lengthPrefixedShards(sent);
  std::vector<base::ByteView> views(shards.begin(), shards.end());
  std::vector<base::Bytes> parity = cauchyEncode(views, 2);
  for (int i = 0; i < 2; ++i) {
    const RSFECFrame& f = frames[i];
    EXPECT_EQ(f.GroupID, 1);
    EXPECT_EQ(f.BaseSeq, 500);
    EXPECT_EQ(f.SourceCount, 8);
    EXPECT_EQ(f.ParityCount, 2);
    EXPECT_EQ(f.ParityIndex, i);
    EXPECT_EQ(f.Flags, 0);
    // Parity over the two length bytes travels in a header field of its own, so CodedPayload
    // starts at the third parity byte.
    EXPECT_EQ(f.CodedLenField, parity[i][0] << 8 | parity[i][1]);
    EXPECT_EQ(f.CodedPayload, base::Bytes(parity[i].begin() + 2, parity[i].end()));
    base::Bytes wire = f.Encode();
    // Eight header bytes and the two of the coded length come before the payload, which is as long
    // as the last and largest packet: 10 + 1051.
    ASSERT_EQ(wire.size(), 10 + sent.back().size());
    EXPECT_EQ(base::Bytes(wire.begin(), wire.begin() + 8),
              (base::Bytes{0, 1, 0x01, 0xF4, 8, 2, static_cast<uint8_t>(i), 0}));
  }
  std::vector<RSFECFrame> next;
  for (uint16_t s = 508; s < 516; ++s) {
    auto out = enc.Ingest(s, media(10, 1));
    next.insert(next.end(), out.begin(), out.end());
  }
  ASSERT_EQ(next.size(), 2u);
  // Both parity frames of a block share its number, so the second block is 2 and not 3.
  EXPECT_EQ(next[0].GroupID, 2);
  EXPECT_EQ(next[0].BaseSeq, 508);
}

TEST(RSFECEncoder, GroupNumbersSkipZeroWhenTheyWrap) {
  RSFECEncoder enc;
  enc.Configure(2, 1, 0, 0, false);
  base::Bytes p = media(1, 0);
  uint16_t seq = 0;
  uint16_t last = 0;
  // Numbering starts at 1. Block index 65534 therefore gets 65535, and the one after it gets 1,
  // since 0 is left out. The sequence numbers wrap on the way as well, which must not disturb the
  // blocks.
  for (int block = 0; block < 65536; ++block) {
    enc.Ingest(seq++, p);
    auto out = enc.Ingest(seq++, p);
    ASSERT_EQ(out.size(), 1u);
    if (block == 65534) {
      EXPECT_EQ(out[0].GroupID, 65535);
    }
    last = out[0].GroupID;
  }
  EXPECT_EQ(last, 1);
}

TEST(RSFECEncoder, LargeFramesAreKeyframesAndSoAreFramesWellAboveTheAverage) {
  struct Case {
    const char* name;
    std::vector<int> before;  // source units of earlier frames
    int units;
    bool keyframe;
  } cases[] = {
      {"45 units", {}, 45, true},
      {"39 units alone", {}, 39, false},
      {"24 after frames of 10", {10, 10, 10, 10, 10}, 24, true},
      {"23 after frames of 10", {10, 10, 10, 10, 10}, 23, false},
      {"30 after frames of 20", {20, 20, 20}, 30, false},
  };
  for (const auto& c : cases) {
    // Only keyframe packets are protected with these settings, in blocks of 2.
    RSFECEncoder enc;
    enc.Configure(0, 0, 2, 1, true);
    uint16_t seq = 0, frame = 0;
    for (int units : c.before) {
      for (int u = 0; u < units; ++u) {
        // Each earlier frame is sent unit by unit. That builds up the average, and the empty
        // results show that none of these frames was itself taken for a keyframe.
        EXPECT_TRUE(enc.Ingest(seq++, video(frame, static_cast<uint16_t>(u), units)).empty()) << c.name;
      }
      ++frame;
    }
    // Two packets are enough: the decision uses the unit count in the header, not the number of
    // packets received, and a block here holds 2.
    enc.Ingest(seq++, video(frame, 0, c.units));
    auto out = enc.Ingest(seq++, video(frame, 1, c.units));
    EXPECT_EQ(!out.empty(), c.keyframe) << c.name;
    if (!out.empty()) {
      EXPECT_EQ(out[0].Flags, 1) << c.name;
    }
  }
}

TEST(RSFECEncoder, OnlyKeyframePacketsAreBufferedWhenOrdinaryProtectionIsOff) {
  RSFECEncoder enc;
  enc.Configure(0, 0, 10, 2, true);
  uint16_t seq = 0;
  std::vector<RSFECFrame> frames;
  for (int u = 0; u < 10; ++u) {
    // A frame of 10 units is no keyframe, so sequences 0 to 9 are passed over and the first block
    // starts at 10.
    EXPECT_TRUE(enc.Ingest(seq++, video(0, static_cast<uint16_t>(u), 10)).empty());
  }
  for (int u = 0; u < 45; ++u) {
    auto out = enc.Ingest(seq++, video(1, static_cast<uint16_t>(u), 45));
    frames.insert(frames.end(), out.begin(), out.end());
  }
  // Four blocks of 10, then the frame's last five units close a block of 5.
  ASSERT_EQ(frames.size(), 10u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].SourceCount, i < 8 ? 10 : 5) << i;
    EXPECT_EQ(frames[i].ParityCount, 2);
    EXPECT_EQ(frames[i].Flags, 1);
    // Each block gives two frames, so i / 2 is the block's number. The last pair, i = 8 and 9,
    // starts at 10 + 10 * 4 = 50.
    EXPECT_EQ(frames[i].BaseSeq, 10 + 10 * (i / 2)) << i;
  }
  // Audio after the keyframe inherits its state and is protected with it.
  std::vector<RSFECFrame> audio;
  for (int i = 0; i < 10; ++i) {
    auto out = enc.Ingest(seq++, media(50, 1));
    audio.insert(audio.end(), out.begin(), out.end());
  }
  EXPECT_EQ(audio.size(), 2u);
  // An ordinary frame turns protection off again.
  for (int u = 0; u < 12; ++u) EXPECT_TRUE(enc.Ingest(seq++, video(2, static_cast<uint16_t>(u), 12)).empty());
}

TEST(RSFECEncoder, NewFrameFlushesTheOpenKeyframeBlockFirst) {
  RSFECEncoder enc;
  enc.Configure(2, 1, 16, 2, true);
  uint16_t seq = 100;
  for (int u = 0; u < 5; ++u) EXPECT_TRUE(enc.Ingest(seq++, video(7, static_cast<uint16_t>(u), 45)).empty());
  // The frames returned here belong to frame 7. Its block is closed with 5 of its 16 sources
  // before the new packet is stored, so keyframe and ordinary packets do not share parity.
  auto out = enc.Ingest(seq++, video(8, 0, 10));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].SourceCount, 5);
  EXPECT_EQ(out[0].BaseSeq, 100);
  EXPECT_EQ(out[0].Flags, 1);
  // The new frame's packet opened an ordinary block of 2.
  auto next = enc.Ingest(seq++, video(8, 1, 10));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].BaseSeq, 105);
  EXPECT_EQ(next[0].Flags, 0);

  // A keyframe block of a single packet is dropped, not sent.
  RSFECEncoder lone;
  lone.Configure(4, 1, 16, 2, true);
  lone.Ingest(0, video(1, 0, 45));
  EXPECT_TRUE(lone.Ingest(1, video(2, 0, 10)).empty());
}

TEST(RSFECEncoder, KeyframeJoiningAnOrdinaryBlockShrinksItAndRaisesParity) {
  RSFECEncoder enc;
  // Ordinary blocks have 8 sources and 1 parity packet, keyframe blocks 4 and 3. The fourth packet
  // therefore both changes the kind of the block and fills it, and three frames come out at once.
  enc.Configure(8, 1, 4, 3, true);
  uint16_t seq = 0;
  // Frame 0 is ordinary (10 units); three of its packets open a block of 8.
  for (int u = 0; u < 3; ++u) EXPECT_TRUE(enc.Ingest(seq++, video(0, static_cast<uint16_t>(u), 10)).empty());
  // Frame 0 grows to 45 units in the same frame: its next packet makes the block a keyframe block of 4.
  auto out = enc.Ingest(seq++, video(0, 3, 45));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].SourceCount, 4);
  EXPECT_EQ(out[0].Flags, 1);
}

TEST(RSFECEncoder, OrdinaryProtectionSwitchingOffEndsTheOpenBlock) {
  // As the controller steps from level 1 to keyframe-only: three ordinary
  // packets are buffered, then whatever comes next must not join their block.
  struct Case {
    const char* name;
    base::Bytes next;     // the first packet after the switch
    // In the first case sequences 3 to 9 are ordinary and unprotected and the keyframe begins at
    // 10. In the second, sequence 3 already belongs to the keyframe.
    uint16_t keyframeAt;  // sequence of the first keyframe packet
  };
  const Case cases[] = {
      {"an ordinary packet is passed over", video(0, 3, 10), 10},
      {"a keyframe packet starts a block of its own", video(1, 0, 45), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RSFECEncoder enc;
    enc.Configure(12, 1, 10, 2, true);
    std::vector<base::Bytes> ordinary;
    for (uint16_t u = 0; u < 3; ++u) {
      // Sizes of 100, 120 and 140 make the parity check depend on correct padding.
      ordinary.push_back(video(0, u, 10, 100 + 20 * u));
      EXPECT_TRUE(enc.Ingest(u, ordinary.back()).empty());
    }
    // Configure returns no frames, so the three buffered packets wait, and the next Ingest has to
    // send their parity.
    enc.Configure(0, 0, 10, 2, true);
    std::vector<RSFECFrame> frames = enc.Ingest(3, c.next);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].BaseSeq, 0);
    // The frame reports the 3 packets held and not the 12 planned. It keeps the single parity
    // packet and the zero flag of an ordinary block, even when the packet that closed it is a
    // keyframe's.
    EXPECT_EQ(frames[0].SourceCount, 3);
    EXPECT_EQ(frames[0].Flags, 0);
    std::vector<base::Bytes> shards = lengthPrefixedShards(ordinary);
    std::vector<base::ByteView> views(shards.begin(), shards.end());
    base::Bytes parity = cauchyEncode(views, 1)[0];
    EXPECT_EQ(frames[0].CodedPayload, base::Bytes(parity.begin() + 2, parity.end()));

    // Ordinary packets up to the keyframe give nothing; the keyframe's block
    // starts at its own first packet.
    uint16_t seq = 4;
    for (uint16_t u = 4; seq < c.keyframeAt; ++u) EXPECT_TRUE(enc.Ingest(seq++, video(0, u, 10)).empty());
    std::vector<RSFECFrame> keyframe;
    // In the second case unit 0 has already gone out as sequence 3, so counting goes on from unit
    // 1. The loop stops at the first parity, which comes with the tenth keyframe packet.
    for (uint16_t u = c.keyframeAt == 3 ? 1 : 0; keyframe.empty(); ++u)
      keyframe = enc.Ingest(seq++, video(1, u, 45));
    ASSERT_EQ(keyframe.size(), 2u);
    EXPECT_EQ(keyframe[0].BaseSeq, c.keyframeAt);
    EXPECT_EQ(keyframe[0].SourceCount, 10);
    EXPECT_EQ(keyframe[0].Flags, 1);
  }
}

TEST(RSFECEncoder, OversizedPacketDropsTheOpenBlockAndRestarts) {
  RSFECEncoder enc;
  enc.Configure(4, 1, 0, 0, false);
  for (uint16_t s = 0; s < 3; ++s) EXPECT_TRUE(enc.Ingest(s, media(10, 1)).empty());
  // No parity is sent for the three waiting packets, unlike at a frame change, where the open
  // block is closed with what it holds.
  EXPECT_TRUE(enc.Ingest(3, media(1401, 1)).empty());
  std::vector<RSFECFrame> out;
  for (uint16_t s = 4; s < 8; ++s) {
    auto f = enc.Ingest(s, media(10, 1));
    out.insert(out.end(), f.begin(), f.end());
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].BaseSeq, 4);
  // A dropped block uses up no number, so the first block sent is still number 1.
  EXPECT_EQ(out[0].GroupID, 1);
}

TEST(RSFECEncoder, ReconfiguringWhileEnabledKeepsTheOpenBlock) {
  RSFECEncoder enc;
  enc.Configure(4, 1, 0, 0, false);
  enc.Ingest(0, media(10, 1));
  enc.Ingest(1, media(10, 1));
  // Here the open block survives a change of settings, whereas the XOR encoder drops its groups.
  enc.Configure(4, 2, 0, 0, false);
  enc.Ingest(2, media(10, 1));
  // The open block keeps the size and parity it was opened with.
  auto out = enc.Ingest(3, media(10, 1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].BaseSeq, 0);
  enc.Ingest(4, media(10, 1));
  enc.Ingest(5, media(10, 1));
  enc.Ingest(6, media(10, 1));
  // The second block was opened after the change, so it has two parity packets.
  EXPECT_EQ(enc.Ingest(7, media(10, 1)).size(), 2u);

  // Turning it off clears the block.
  enc.Ingest(8, media(10, 1));
  // With ordinary and keyframe protection both off, the waiting packet 8 is thrown away without
  // parity. Switching to keyframe-only leaves the encoder enabled and sends the parity instead.
  enc.Configure(0, 0, 0, 0, false);
  EXPECT_TRUE(enc.Ingest(9, media(10, 1)).empty());
  enc.Configure(2, 1, 0, 0, false);
  auto after = enc.Ingest(10, media(10, 1));
  EXPECT_TRUE(after.empty());
  after = enc.Ingest(11, media(10, 1));
  ASSERT_EQ(after.size(), 1u);
  // A base of 10 shows that nothing from before the switch-off came back; had packet 8 been kept,
  // the block would start there.
  EXPECT_EQ(after[0].BaseSeq, 10);
}

}  // namespace
}  // namespace tessaro::protocol
