// Round trips through the relay's encoders and the phone's decoders over many
// random streams: whatever the code can rebuild comes back byte for byte, what
// it cannot is reported as waiting, and nothing else ever comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <variant>
#include <vector>

#include "protocol/fec.h"
#include "protocol/fec_rs.h"
#include "tools/phone/fec_decoder.h"

namespace tessaro::phone {
namespace {

using protocol::FECEncoder;
using protocol::FECFrame;
using protocol::RSFECEncoder;
using protocol::RSFECFrame;

constexpr int kCases = 10000;

struct MediaEvent {
  uint16_t seq;
  base::Bytes payload;
};
struct ParityEvent {
  base::Bytes frame;
  int group;  // index into the case's group list
};
using Event = std::variant<MediaEvent, ParityEvent>;

// One protected group as the encoder produced it.
struct Group {
  std::vector<uint16_t> members;
  int parityFrames = 0;
};

struct Stream {
  std::map<uint16_t, base::Bytes> sent;
  std::vector<Event> events;  // in the order the relay sends them
  std::vector<Group> groups;
};

// Payload sizes over the whole range, weighted towards the ends where the
// length bookkeeping is most likely to go wrong.
size_t randomSize(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      return 1 + rng() % 8;
    case 1:
      return 1393 + rng() % 8;
    default:
      return 1 + rng() % 1400;
  }
}

base::Bytes randomPayload(std::mt19937& rng, size_t n) {
  // splitmix64 fills the bytes; the Mersenne twister only seeds it.
  uint64_t x = uint64_t{rng()} << 32 | rng();
  base::Bytes p(n);
  for (size_t i = 0; i < n; i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t j = 0; j < 8 && i + j < n; ++j) p[i + j] = static_cast<uint8_t>(z >> (8 * j));
  }
  p[0] |= 0x01;  // never a video header: those steer keyframe blocks, tested below
  return p;
}

base::Bytes videoPayload(std::mt19937& rng, uint16_t frame, uint16_t unit, int sourceUnits, size_t n) {
  base::Bytes p = randomPayload(rng, std::max<size_t>(n, 24));
  p[0] = 0x02;
  p[3] = static_cast<uint8_t>(frame >> 8);
  p[4] = static_cast<uint8_t>(frame);
  uint32_t w = uint32_t{unit} << 21 | uint32_t(sourceUnits - 1) << 10;
  for (int i = 0; i < 4; ++i) p[5 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
  return p;
}

Stream xorStream(std::mt19937& rng) {
  int groupSize = 2 + static_cast<int>(rng() % 15);
  int stride = 1 + static_cast<int>(rng() % 4);
  FECEncoder enc;
  enc.Configure({groupSize, stride});
  Stream st;
  uint16_t seq = static_cast<uint16_t>(rng());
  int packets = groupSize * stride * (1 + static_cast<int>(rng() % 2)) + static_cast<int>(rng() % 5);
  for (int i = 0; i < packets; ++i, ++seq) {
    base::Bytes p = randomPayload(rng, randomSize(rng));
    st.sent[seq] = p;
    st.events.push_back(MediaEvent{seq, p});
    if (std::optional<FECFrame> f = enc.Ingest(seq, p)) {
      Group g;
      for (int j = 0; j < f->Count; ++j)
        g.members.push_back(static_cast<uint16_t>(f->BaseSeq + j * f->Stride));
      g.parityFrames = 1;
      st.groups.push_back(g);
      st.events.push_back(ParityEvent{f->Encode(), static_cast<int>(st.groups.size() - 1)});
    }
  }
  return st;
}

Stream rsStream(std::mt19937& rng) {
  int k = 2 + static_cast<int>(rng() % 15);
  int m = 1 + static_cast<int>(rng() % 4);
  bool withVideo = rng() % 3 == 0;
  RSFECEncoder enc;
  if (withVideo) {
    enc.Configure(k, m, 2 + static_cast<int>(rng() % 15), 1 + static_cast<int>(rng() % 4), true);
  } else {
    enc.Configure(k, m, 0, 0, false);
  }
  Stream st;
  std::map<uint16_t, int> groupOf;  // GroupID → index
  uint16_t seq = static_cast<uint16_t>(rng());
  int packets = k * (1 + static_cast<int>(rng() % 3)) + static_cast<int>(rng() % 4);
  uint16_t frame = static_cast<uint16_t>(rng());
  int unit = 0, units = 0;
  for (int i = 0; i < packets; ++i, ++seq) {
    base::Bytes p;
    if (withVideo && rng() % 5 != 0) {
      if (unit >= units) {
        ++frame;
        unit = 0;
        units = rng() % 3 == 0 ? 40 + static_cast<int>(rng() % 20) : 1 + static_cast<int>(rng() % 12);
      }
      p = videoPayload(rng, frame, static_cast<uint16_t>(unit++), units, randomSize(rng));
    } else {
      p = randomPayload(rng, randomSize(rng));
    }
    st.sent[seq] = p;
    st.events.push_back(MediaEvent{seq, p});
    for (const RSFECFrame& f : enc.Ingest(seq, p)) {
      auto [it, fresh] = groupOf.emplace(f.GroupID, static_cast<int>(st.groups.size()));
      if (fresh) {
        Group g;
        for (int j = 0; j < f.SourceCount; ++j) g.members.push_back(static_cast<uint16_t>(f.BaseSeq + j));
        st.groups.push_back(g);
      }
      st.groups[it->second].parityFrames++;
      st.events.push_back(ParityEvent{f.Encode(), it->second});
    }
  }
  return st;
}

struct Delivery {
  std::vector<Event> events;
  std::set<uint16_t> lostMedia;
  std::vector<int> parityReceived;  // per group
};

// Drops media and parity at a random rate, sometimes in bursts.
Delivery lose(std::mt19937& rng, const Stream& st) {
  Delivery d;
  d.parityReceived.assign(st.groups.size(), 0);
  double rate = std::uniform_real_distribution<double>(0.0, 0.4)(rng);
  int burst = 0;
  for (const Event& e : st.events) {
    bool lost;
    if (burst > 0) {
      lost = true;
      --burst;
    } else {
      lost = std::uniform_real_distribution<double>(0, 1)(rng) < rate;
      if (lost && rng() % 8 == 0) burst = static_cast<int>(rng() % 4);
    }
    if (lost) {
      if (auto* m = std::get_if<MediaEvent>(&e)) d.lostMedia.insert(m->seq);
      continue;
    }
    if (auto* p = std::get_if<ParityEvent>(&e)) d.parityReceived[p->group]++;
    d.events.push_back(e);
  }
  return d;
}

// Moves some events a few places later and delivers a few twice.
void reorder(std::mt19937& rng, std::vector<Event>& events) {
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    if (rng() % 4 == 0) std::swap(events[i], events[std::min(events.size() - 1, i + 1 + rng() % 6)]);
  }
  size_t dups = events.size() / 10;
  for (size_t i = 0; i < dups; ++i) events.push_back(events[rng() % events.size()]);
}

// What a decoder must end up rebuilding: every lost member of a group whose
// received parity covers its losses.
std::set<uint16_t> recoverable(const Stream& st, const Delivery& d, bool xorCode) {
  std::set<uint16_t> out;
  for (size_t g = 0; g < st.groups.size(); ++g) {
    std::vector<uint16_t> lost;
    for (uint16_t s : st.groups[g].members) {
      if (d.lostMedia.count(s)) lost.push_back(s);
    }
    int power = xorCode ? std::min(1, d.parityReceived[g]) : d.parityReceived[g];
    if (!lost.empty() && static_cast<int>(lost.size()) <= power) out.insert(lost.begin(), lost.end());
  }
  return out;
}

template <typename Decoder>
void runCase(std::mt19937& rng, bool xorCode, bool shuffled, int caseNo, int& withinPower, int& beyondPower) {
  Stream st = xorCode ? xorStream(rng) : rsStream(rng);
  Delivery d = lose(rng, st);
  std::set<uint16_t> want = recoverable(st, d, xorCode);
  if (shuffled) reorder(rng, d.events);

  Decoder dec;
  std::set<uint16_t> got;
  auto take = [&](const std::vector<RecoveredPacket>& packets) {
    for (const RecoveredPacket& p : packets) {
      auto it = st.sent.find(p.Seq);
      ASSERT_NE(it, st.sent.end()) << "case " << caseNo << " rebuilt unknown seq " << p.Seq;
      ASSERT_EQ(p.Payload, it->second) << "case " << caseNo << " seq " << p.Seq;
      ASSERT_TRUE(got.insert(p.Seq).second) << "case " << caseNo << " rebuilt twice " << p.Seq;
      if (!shuffled) {
        // In sending order parity follows its media, so only lost packets can be missing.
        ASSERT_TRUE(d.lostMedia.count(p.Seq)) << "case " << caseNo << " rebuilt a received packet " << p.Seq;
      }
    }
  };
  for (const Event& e : d.events) {
    if (auto* m = std::get_if<MediaEvent>(&e)) {
      take(dec.OnMedia(m->seq, m->payload));
    } else {
      const auto& p = std::get<ParityEvent>(e);
      base::Result<FECRecovery> r = dec.OnParity(p.frame);
      ASSERT_TRUE(r.has_value()) << "case " << caseNo << ": " << r.error().Message();
      if (!shuffled && r->Outcome == FECOutcome::kWaiting) {
        // Beyond the code's power: the decoder says so and hands out nothing.
        int lost = 0;
        for (uint16_t s : st.groups[p.group].members) lost += d.lostMedia.count(s) ? 1 : 0;
        EXPECT_EQ(r->Missing, lost) << "case " << caseNo;
        EXPECT_TRUE(r->Packets.empty());
        ++beyondPower;
      }
      take(r->Packets);
    }
    if (testing::Test::HasFatalFailure()) return;
  }
  for (uint16_t s : want) {
    if (!got.count(s)) ADD_FAILURE() << "case " << caseNo << " did not rebuild " << s;
  }
  if (!shuffled) {
    EXPECT_EQ(got, want) << "case " << caseNo;
  }
  withinPower += static_cast<int>(want.size());
}

TEST(FECRoundTrip, XORRebuildsEveryLoneLossAndNothingElse) {
  std::mt19937 rng(20240611);
  int within = 0, beyond = 0;
  for (int i = 0; i < kCases && !HasFatalFailure(); ++i)
    runCase<XORFECDecoder>(rng, true, false, i, within, beyond);
  // Both sides of the code's power were really exercised.
  EXPECT_GT(within, kCases / 10);
  EXPECT_GT(beyond, kCases / 10);
}

TEST(FECRoundTrip, ReedSolomonRebuildsUpToItsParityAndNothingElse) {
  std::mt19937 rng(77);
  int within = 0, beyond = 0;
  for (int i = 0; i < kCases && !HasFatalFailure(); ++i)
    runCase<RSFECDecoder>(rng, false, false, i, within, beyond);
  EXPECT_GT(within, kCases / 10);
  EXPECT_GT(beyond, kCases / 10);
}

TEST(FECRoundTrip, ReorderedAndDuplicatedDeliveryStillRebuildsCorrectly) {
  std::mt19937 rng(5);
  int within = 0, beyond = 0;
  for (int i = 0; i < kCases / 5 && !HasFatalFailure(); ++i) {
    runCase<XORFECDecoder>(rng, true, true, i, within, beyond);
    runCase<RSFECDecoder>(rng, false, true, i, within, beyond);
  }
}

}  // namespace
}  // namespace tessaro::phone
