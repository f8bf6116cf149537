/*
 * Turns arriving media and parity into loss counts, NACK requests and periodic link feedback. An
 * arrival passes the simulated drop, is unwrapped to a 64-bit index, claims its slot in the held
 * ring and then moves the newest index forward, which registers skipped sequences as missing.
 * Packets rebuilt by the FEC decoders join that path after the drop. Tick reads the missing map to
 * choose what to NACK and closes the feedback interval. All of this state sits behind one mutex,
 * and the helpers ending in Locked expect the caller to hold it.
 */
#include "media.h"

#include <algorithm>
#include <chrono>

#include "../labsim/media_format.h"
#include "protocol/packets.h"

namespace tessaro::phone {

namespace {

// Sequences the receiver remembers behind the newest one (about 8 s of
// 20 Mbit/s media); older arrivals are counted as too old.
constexpr size_t kHeldRing = 16384;
// A jump larger than this registers only its newest sequences as missing.
constexpr int64_t kMaxGapTracked = 4096;
// Once this many samples are stored, packets are still counted but no longer timed, so the
// percentiles of a very long run describe its beginning.
constexpr size_t kMaxLatencySamples = 1000000;
constexpr uint64_t kPerMille = 1000;

int64_t toMicros(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Takes nanoseconds and returns microseconds by nearest rank: for 10 values, q 0.99 gives 0.99 * 9
// + 0.5 = 9.41, so index 9, the largest. nth_element reorders v, so callers hand in a copy.
double percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * double(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return double(v[k]) / 1000.0;
}

}  // namespace

base::Json MediaStats::ToJSON() const {
  base::Json j = base::Json::object();
  j["expected"] = Expected;
  j["delivered"] = Delivered;
  j["recoveredFEC"] = RecoveredFEC;
  j["retransmitted"] = Retransmitted;
  j["lost"] = Lost;
  j["lossRatio"] = LossRatio();
  j["duplicates"] = Duplicates;
  j["tooOld"] = TooOld;
  j["simulatedDrops"] = Dropped;
  j["parity"] = Parity;
  j["parityErrors"] = ParityErrors;
  j["nackPackets"] = NackPackets;
  j["nackedSeqs"] = NackedSeqs;
  j["feedbackSent"] = FeedbackSent;
  j["corrupt"] = Corrupt;
  j["bytes"] = Bytes;
  if (LatencySamples > 0) {
    j["latency"] = {{"samples", LatencySamples},
                    {"medianMicros", LatencyMedianMicros},
                    {"p99Micros", LatencyP99Micros},
                    {"arrivalMedianMicros", ArrivalMedianMicros},
                    {"arrivalP99Micros", ArrivalP99Micros}};
  }
  return j;
}

MediaReceiver::MediaReceiver(MediaOptions opts) : opts_(opts), held_(kHeldRing, 0) {}

// The generator starts from a fixed seed and steps only while a drop share is set, so the same
// order of arrivals loses the same packets in each run.
bool MediaReceiver::dropLocked() {
  if (opts_.DropPercent <= 0) return false;
  // xorshift64: a cheap, repeatable stand-in for a lossy link.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  // The draw lies in 0..999999 and one percent is 10000 of it: at 2.5 percent, draws below 25000
  // are dropped.
  return double(rng_ % 1000000) < opts_.DropPercent * 10000.0;
}

// Picks the index closest to the newest one by reading the 16-bit difference as signed. With
// highest_ 65535, sequence 2 differs by 3 and becomes 65538; from there, sequence 65535 differs by
// -3 and maps back to 65535.
int64_t MediaReceiver::unwrapLocked(uint16_t seq) const {
  if (!hasHighest_) return seq;
  auto delta = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highest_)));
  return highest_ + delta;
}

bool MediaReceiver::markLocked(int64_t idx, base::MonoTime now) {
  (void)now;
  // This test must come before the slot lookup, because an index a full ring behind shares its
  // slot with a newer one. A negative index appears when an early packet seems to precede sequence
  // 0, such as 65535 while highest_ is 2.
  if (idx < 0 || (hasHighest_ && idx <= highest_ - static_cast<int64_t>(kHeldRing))) {
    ++stats_.TooOld;
    return false;
  }
  int64_t& slot = held_[static_cast<size_t>(idx) % kHeldRing];
  if (slot == idx + 1) {
    ++stats_.Duplicates;
    return false;
  }
  // Storing idx + 1 leaves 0 to mean an empty slot, so index 0 can be told apart from never held.
  // Erasing the missing entry ends its NACKs.
  slot = idx + 1;
  missing_.erase(idx);
  return true;
}

// With highest_ 10 and idx 14, this counts one loss event, a burst of 3 and 3 gaps, and registers
// 11 to 13 as missing. A late packet changes nothing here.
void MediaReceiver::advanceLocked(int64_t idx, base::MonoTime now) {
  if (hasHighest_ && idx <= highest_) return;
  // A jump from 0 to 5000 registers only 904 to 4999, while the interval counters below still take
  // the full gap of 4999.
  int64_t from = std::max(highest_ + 1, idx - kMaxGapTracked);
  if (from < idx) {
    ++intervalEvents_;
    intervalBurst_ = std::max<uint64_t>(intervalBurst_, static_cast<uint64_t>(idx - highest_ - 1));
    intervalGaps_ += static_cast<uint64_t>(idx - highest_ - 1);
    for (int64_t j = from; j < idx; ++j) missing_[j] = missing{now, {}, 0};
  }
  highest_ = idx;
  hasHighest_ = true;
}

void MediaReceiver::acceptRecoveredLocked(const std::vector<RecoveredPacket>& pkts, base::MonoTime now) {
  for (const auto& p : pkts) {
    int64_t idx = unwrapLocked(p.Seq);
    // A rebuilt packet that is already held is counted as a duplicate and goes no further, so it
    // cannot count twice as received.
    if (!markLocked(idx, now)) continue;
    ++stats_.RecoveredFEC;
    ++intervalRecovered_;
    // Rebuilt bytes enter the total but not intervalBytes_, so the reported receive rate covers
    // only media that really arrived.
    stats_.Bytes += p.Payload.size();
    advanceLocked(idx, now);
    if (opts_.Inspect) {
      auto info = labsim::InspectMediaPacket(p.Payload.data(), p.Payload.size());
      if (info && !info->intact) ++stats_.Corrupt;
    }
  }
}

void MediaReceiver::OnMedia(uint16_t seq, uint8_t flags, base::ByteView payload, base::MonoTime now,
                            int64_t arrivalNanos) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dropLocked()) {
    ++stats_.Dropped;
    return;
  }
  int64_t idx = unwrapLocked(seq);
  if (!markLocked(idx, now)) return;
  lastArrival_ = now;
  bool retransmitted = (flags & protocol::MediaFlagRetransmit) != 0;
  if (retransmitted) {
    ++stats_.Retransmitted;
  } else {
    ++stats_.Delivered;
  }
  stats_.Bytes += payload.size();
  intervalBytes_ += payload.size();
  advanceLocked(idx, now);
  if (opts_.Inspect) {
    auto info = labsim::InspectMediaPacket(payload.data(), payload.size());
    if (info) {
      if (!info->intact) ++stats_.Corrupt;
      // Retransmissions are left out because their delay would include the NACK round trip.
      if (!retransmitted && latency_.size() < kMaxLatencySamples) {
        int64_t nowNanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        latency_.push_back(nowNanos - static_cast<int64_t>(info->sendNanos));
        if (arrivalNanos != 0)
          arrivalLatency_.push_back(arrivalNanos - static_cast<int64_t>(info->sendNanos));
      }
    }
  }
  // A media packet may be the last piece a group needs, so the decoder is fed here as well as in
  // OnParity. Duplicates have already returned and never reach it.
  if (opts_.ReedSolomon) {
    acceptRecoveredLocked(rs_.OnMedia(seq, payload), now);
  } else if (opts_.XOR) {
    acceptRecoveredLocked(xor_.OnMedia(seq, payload), now);
  }
}

void MediaReceiver::OnParity(bool rs, base::ByteView frame, base::MonoTime now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dropLocked()) {
    ++stats_.Dropped;
    return;
  }
  ++stats_.Parity;
  auto r = rs ? rs_.OnParity(frame) : xor_.OnParity(frame);
  if (!r) {
    ++stats_.ParityErrors;
    return;
  }
  acceptRecoveredLocked(r->Packets, now);
}

void MediaReceiver::Tick(base::MonoTime now, uint16_t rttMillis, std::vector<base::Bytes>& nacks,
                         std::optional<base::Bytes>& feedback) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint16_t> due;
  for (auto it = missing_.begin(); it != missing_.end();) {
    auto age = now - it->second.since;
    // Giving up only ends the NACKs; the sequence still counts as lost in Stats unless it turns up
    // later.
    if (age > opts_.NackGiveUp) {
      it = missing_.erase(it);
      continue;
    }
    missing& m = it->second;
    // With the default options and frequent ticks, a gap is asked for at about 15, 55, 95 and 135
    // ms, after which the limit of 4 stops it.
    if (opts_.Nack && age >= opts_.NackDelay && m.nacks < opts_.MaxNacksPerSeq &&
        (m.nacks == 0 || now - m.lastNack >= opts_.NackRetry)) {
      due.push_back(static_cast<uint16_t>(it->first));
      m.lastNack = now;
      ++m.nacks;
    }
    ++it;
  }
  for (size_t i = 0; i < due.size(); i += protocol::MaxNackEntries) {
    size_t end = std::min(due.size(), i + protocol::MaxNackEntries);
    nacks.push_back(protocol::EncodeMediaNack(std::vector<uint16_t>(
        due.begin() + static_cast<ptrdiff_t>(i), due.begin() + static_cast<ptrdiff_t>(end))));
    ++stats_.NackPackets;
  }
  stats_.NackedSeqs += due.size();

  if (!hasHighest_) return;
  // The first tick after media begins only sets the baseline; feedback follows once a full
  // interval has passed.
  if (!intervalOpen_) {
    intervalOpen_ = true;
    intervalStart_ = now;
    intervalHighest_ = highest_;
    return;
  }
  if (now - intervalStart_ < opts_.FeedbackInterval) return;
  auto elapsedMs = std::max<int64_t>(1, toMicros(now - intervalStart_) / 1000);
  // Gaps are counted when they open and not taken back on recovery, so LossRate shows loss before
  // repair: 5 gaps in 200 expected give 25 per mille.
  uint64_t expected = static_cast<uint64_t>(std::max<int64_t>(0, highest_ - intervalHighest_));
  protocol::LinkFeedback fb;
  if (expected > 0)
    fb.LossRate = static_cast<uint16_t>(std::min(kPerMille, intervalGaps_ * kPerMille / expected));
  fb.FECRecovered = static_cast<uint16_t>(std::min<uint64_t>(intervalRecovered_, 65535));
  fb.LossEvents = static_cast<uint16_t>(std::min<uint64_t>(intervalEvents_, 65535));
  fb.BurstLength = static_cast<uint16_t>(std::min<uint64_t>(intervalBurst_, 65535));
  fb.RTT = rttMillis;
  // Bits per millisecond equal kbit/s: 250000 bytes in 200 ms give 10000. The floor of 1 ms above
  // keeps the divisor from being zero.
  fb.ReceiveKbps = static_cast<uint32_t>(intervalBytes_ * 8 / static_cast<uint64_t>(elapsedMs));
  feedback = protocol::EncodeLinkFeedback(fb);
  ++stats_.FeedbackSent;
  intervalStart_ = now;
  intervalHighest_ = highest_;
  intervalGaps_ = intervalEvents_ = intervalBurst_ = intervalRecovered_ = intervalBytes_ = 0;
}

MediaStats MediaReceiver::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  MediaStats s = stats_;
  // Indexes start at 0, so a newest index of 9 means 10 expected.
  s.Expected = hasHighest_ ? static_cast<uint64_t>(highest_ + 1) : 0;
  uint64_t unique = s.Delivered + s.RecoveredFEC + s.Retransmitted;
  s.Lost = s.Expected > unique ? s.Expected - unique : 0;
  std::vector<int64_t> lat = latency_;
  s.LatencySamples = lat.size();
  s.LatencyMedianMicros = percentile(lat, 0.5);
  s.LatencyP99Micros = percentile(lat, 0.99);
  std::vector<int64_t> arrival = arrivalLatency_;
  s.ArrivalMedianMicros = percentile(arrival, 0.5);
  s.ArrivalP99Micros = percentile(arrival, 0.99);
  return s;
}

std::optional<base::MonoTime> MediaReceiver::LastArrival() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastArrival_;
}

uint64_t MediaReceiver::UniqueReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_.Delivered + stats_.RecoveredFEC + stats_.Retransmitted;
}

}  // namespace tessaro::phone
