// The relay's Reed-Solomon encoder steered by the real adaptive controller
// while the phone's reports move the protection level up and down: every
// parity frame must cover exactly the packets its header names, so the phone
// never rejects one and never rebuilds a packet with the wrong bytes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "protocol/adaptive_fec.h"
#include "protocol/fec_rs.h"
#include "tools/phone/fec_decoder.h"

namespace tessaro::phone {
namespace {

using namespace std::chrono_literals;
using protocol::AdaptiveFECController;
using protocol::LinkFeedback;
using protocol::RSFECEncoder;
using protocol::RSFECFrame;

const base::MonoTime kStart = base::MonoTime{} + 1000s;
// One media packet every 4 ms: a light video stream.
constexpr auto kPacketInterval = 4ms;
constexpr int kSeedsPerScript = 12;
constexpr int kRandomScripts = 400;

// One report reaching the controller, at a time after the stream's start.
struct Report {
  int atMs;
  int loss = 0;    // LossRate of a link report
  int events = 0;  // LossEvents of a link report
  int nack = 0;    // when above 0: a NACK of this many sequences instead
};

Report quiet(int atMs) { return {atMs}; }
Report loss(int atMs, int rate) { return {atMs, rate}; }
Report congestion(int atMs) { return {atMs, 130, 25}; }
Report nack(int atMs, int count) { return {atMs, 0, 0, count}; }

struct Script {
  const char* name;
  std::vector<Report> reports;
  int durationMs;
};

// Payload bytes from splitmix64, so blocks of equal length still differ.
base::Bytes randomBytes(std::mt19937& rng, size_t n) {
  uint64_t x = uint64_t{rng()} << 32 | rng();
  base::Bytes p(n);
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) {
      x += 0x9E3779B97F4A7C15ull;
      x ^= x >> 29;
    }
    p[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
  }
  return p;
}

// A PlayStation video packet: unit `unit` of a frame of `units` source units.
base::Bytes videoPacket(std::mt19937& rng, uint16_t frame, int unit, int units) {
  base::Bytes p = randomBytes(rng, 24 + rng() % 1377);
  p[0] = 0x02;
  p[3] = static_cast<uint8_t>(frame >> 8);
  p[4] = static_cast<uint8_t>(frame);
  uint32_t w = uint32_t(unit) << 21 | uint32_t(units - 1) << 10;
  for (int i = 0; i < 4; ++i) p[5 + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
  return p;
}

// Video frames of a few units with a keyframe now and then, and audio packets
// (no video header) between them.
class MediaSource {
 public:
  explicit MediaSource(std::mt19937& rng) : rng_(rng), frame_(static_cast<uint16_t>(rng())) {}

  base::Bytes Next() {
    if (rng_() % 6 == 0) {
      base::Bytes audio = randomBytes(rng_, 1 + rng_() % 400);
      audio[0] |= 0x01;  // low bits 1 or 3: never a video header
      return audio;
    }
    if (unit_ >= units_) {
      ++frame_;
      unit_ = 0;
      units_ = rng_() % 8 == 0 ? 40 + static_cast<int>(rng_() % 20) : 1 + static_cast<int>(rng_() % 10);
    }
    return videoPacket(rng_, frame_, unit_++, units_);
  }

 private:
  std::mt19937& rng_;
  uint16_t frame_;
  int unit_ = 0;
  int units_ = 0;
};

struct Tally {
  int parityFrames = 0;
  int rejected = 0;       // parity frames the phone refused
  int wrongRebuilds = 0;  // rebuilt packets whose bytes differ from what was sent
  int rebuilt = 0;
};

// Streams media through the encoder the way the downlink does (send, then
// ingest; the controller's settings applied before every packet), with the
// reports of the script reaching the controller on the way, and hands media
// and parity to the phone's decoder with random losses.
void runStream(const Script& script, uint32_t seed, Tally& tally) {
  std::mt19937 rng(seed);
  AdaptiveFECController controller;
  RSFECEncoder encoder;
  RSFECDecoder decoder;
  MediaSource source(rng);
  std::map<uint16_t, base::Bytes> sent;
  double lossRate = std::uniform_real_distribution<double>(0.02, 0.2)(rng);
  auto lost = [&] { return std::uniform_real_distribution<double>(0, 1)(rng) < lossRate; };
  auto take = [&](const std::vector<RecoveredPacket>& packets) {
    for (const RecoveredPacket& p : packets) {
      ++tally.rebuilt;
      if (sent[p.Seq] != p.Payload) ++tally.wrongRebuilds;
    }
  };

  size_t nextReport = 0;
  uint16_t seq = static_cast<uint16_t>(rng());
  const int packets = script.durationMs / static_cast<int>(kPacketInterval.count());
  for (int i = 0; i < packets; ++i, ++seq) {
    base::MonoTime now = kStart + i * kPacketInterval;
    while (nextReport < script.reports.size() &&
           kStart + std::chrono::milliseconds(script.reports[nextReport].atMs) <= now) {
      const Report& r = script.reports[nextReport++];
      if (r.nack > 0) {
        controller.NoteNack(r.nack, now);
      } else {
        LinkFeedback fb;
        fb.LossRate = static_cast<uint16_t>(r.loss);
        fb.LossEvents = static_cast<uint16_t>(r.events);
        controller.Update(fb, now);
      }
    }
    encoder.Configure(controller.CurrentRSConfig(now));

    base::Bytes p = source.Next();
    sent[seq] = p;
    if (!lost()) take(decoder.OnMedia(seq, p));
    for (const RSFECFrame& f : encoder.Ingest(seq, p)) {
      ++tally.parityFrames;
      if (lost()) continue;
      base::Result<FECRecovery> r = decoder.OnParity(f.Encode());
      if (!r) {
        ++tally.rejected;
        continue;
      }
      take(r->Packets);
    }
  }
}

TEST(FECLevelChange, ParityAlwaysCoversTheNamedPacketsAsTheLevelMoves) {
  const Script scripts[] = {
      {"level 1 steps down to keyframe-only, then off",
       {loss(0, 5), quiet(1000), quiet(2000), quiet(3000), quiet(4000), quiet(5500), quiet(6500)},
       8000},
      {"loss again while keyframe-only",
       {loss(0, 5), quiet(3000), loss(3600, 5), quiet(6600), loss(7100, 10), quiet(10100)},
       12000},
      {"level 3 steps down one level at a time",
       {loss(0, 60), quiet(1000), quiet(3000), quiet(6000), quiet(9000), quiet(10000)},
       12000},
      {"NACKs raise the level, quiet reports lower it",
       {nack(0, 1), nack(500, 5), quiet(3500), nack(4000, 2), quiet(7000), quiet(10000)},
       12000},
      {"congestion switches protection off and back",
       {loss(0, 25), congestion(700), nack(900, 3), loss(2400, 5), congestion(3000), loss(4600, 60)},
       7000},
      {"short bursts of loss between quiet periods",
       {loss(0, 3), quiet(3000), loss(3004, 3), quiet(6004), quiet(6008), loss(6012, 30), quiet(9012)},
       11000},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    Tally tally;
    for (int seed = 1; seed <= kSeedsPerScript; ++seed) runStream(script, static_cast<uint32_t>(seed), tally);
    EXPECT_GT(tally.parityFrames, 0);
    EXPECT_GT(tally.rebuilt, 0);
    EXPECT_EQ(tally.rejected, 0);
    EXPECT_EQ(tally.wrongRebuilds, 0);
  }
}

TEST(FECLevelChange, RandomReportsNeverBreakParity) {
  std::mt19937 rng(20261219);
  Tally tally;
  for (int i = 0; i < kRandomScripts; ++i) {
    // Mostly quiet reports about once a second, as a phone sends them, so the
    // level also steps down rather than only up.
    Script script{"random", {}, 8000};
    for (int at = 0; at < script.durationMs; at += 200 + static_cast<int>(rng() % 1600)) {
      switch (rng() % 8) {
        case 0:
          script.reports.push_back(loss(at, 3 + static_cast<int>(rng() % 80)));
          break;
        case 1:
          script.reports.push_back(nack(at, 1 + static_cast<int>(rng() % 6)));
          break;
        case 2:
          script.reports.push_back(congestion(at));
          break;
        default:
          script.reports.push_back(quiet(at));
      }
    }
    runStream(script, rng(), tally);
  }
  EXPECT_GT(tally.rebuilt, 0);
  EXPECT_EQ(tally.rejected, 0);
  EXPECT_EQ(tally.wrongRebuilds, 0);
}

}  // namespace
}  // namespace tessaro::phone
