#include "protocol/pacer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/strings.h"

namespace tessaro::protocol {
namespace {

constexpr double kInitialTokensBytes = 2800;
constexpr double kInitialEstimatedBps = 12000000;
constexpr int kDefaultDequeueMax = 128;

// Input-rate measurement.
constexpr double kRateWindowSeconds = 0.1;
constexpr double kRiseWeight = 0.7;  // new sample's weight when the rate rises
constexpr double kFallWeight = 0.3;  // and when it falls
constexpr double kMinEstimateBps = 8000000;
constexpr double kMaxEstimateBps = 220000000;

// Sending rate.
constexpr double kHeadroom = 1.65;
constexpr double kLossyHeadroom = 1.45;
constexpr double kMinRateBps = 12000000;
constexpr double kMinCeilingBps = 8000000;
constexpr double kBacklogAllowanceSeconds = 0.012;  // backlog the base rate absorbs
constexpr double kDrainSeconds = 0.01;
constexpr double kCeilingDrainSeconds = 0.015;
constexpr double kCeilingBacklogSeconds = 0.035;
constexpr size_t kCeilingBacklogPackets = 160;
constexpr double kCeilingDrainHeadroom = 1.15;

// Token bucket.
constexpr double kBurstSeconds = 0.004;
constexpr double kMinBurstBytes = 2800;
constexpr double kMaxBurstBytes = 65536;
constexpr double kMaxRefillSeconds = 0.05;
constexpr auto kMinWake = std::chrono::milliseconds(1);
constexpr auto kMaxWake = std::chrono::milliseconds(10);

// Paced queue.
constexpr size_t kMaxPacedPackets = 1024;
constexpr size_t kCompactMinConsumed = 64;

// Link feedback.
constexpr uint16_t kOWDCongested = 45;
constexpr uint16_t kOWDRecovered = 35;
constexpr uint16_t kOWDSevere = 80;
constexpr uint16_t kLossWithDelay = 10;
constexpr uint16_t kLossHeavy = 25;
// More loss than the heaviest protection repairs (the FEC controller calls it
// congestion as well).
constexpr uint16_t kLossBeyondRepair = 250;
constexpr int kOWDStreakCongested = 2;
constexpr auto kMinCutInterval = std::chrono::milliseconds(350);
constexpr double kCutFraction = 0.92;
constexpr double kUnderusedFraction = 0.75;
constexpr auto kCeilingSettle = std::chrono::milliseconds(2500);
constexpr uint16_t kOWDClear = 24;
constexpr uint16_t kOWDHold = 20;
constexpr uint16_t kLossHold = 8;
constexpr double kCeilingRaise = 1.15;
constexpr double kCeilingRaiseBps = 2500000;
constexpr double kCeilingReleaseFactor = 1.4;

double toSeconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Grows when full, which includes the first push, so the modulo below never divides by zero.
// Growing unrolls the ring from head_ to index 0 and so keeps the order.
void DownlinkPacer::packetFifo::push(QueuedPacket&& p) {
  if (count_ == slots_.size()) {
    std::vector<QueuedPacket> grown(std::max<size_t>(16, slots_.size() * 2));
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) % slots_.size()] = std::move(p);
  ++count_;
}

// The queue must not be empty. Releasing the payload here keeps a consumed slot from holding its
// buffer until the slot is reused.
void DownlinkPacer::packetFifo::pop() {
  slots_[head_].ReleasePayload();
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

void DownlinkPacer::packetFifo::clear() {
  while (!empty()) pop();
  head_ = 0;
}

DownlinkPacer::DownlinkPacer(bool pacingEnabled)
    : PacingEnabled(pacingEnabled), tokensBytes_(kInitialTokensBytes), estimatedBps_(kInitialEstimatedBps) {}

DownlinkPacer NewDownlinkPacer(bool pacingEnabled) { return DownlinkPacer(pacingEnabled); }

void DownlinkPacer::Enqueue(QueuedPacket packet, base::MonoTime now) {
  if (IsImmediate(packet.Kind)) {
    immediate_[packet.Kind].push(std::move(packet));
    ++immediateCount_;
    return;
  }
  // Read now because the packet is moved into the queue before pacedBytes_ is updated.
  int64_t len = static_cast<int64_t>(packet.PayloadSize());
  if (!hasRateWindow_) {
    hasRateWindow_ = true;
    rateWindowStart_ = now;
    rateWindowBytes_ = len;
  } else {
    rateWindowBytes_ += len;
    double elapsed = toSeconds(now - rateWindowStart_);
    if (elapsed >= kRateWindowSeconds) {
      // With an estimate of 12 Mbps, 200000 bytes in 0.1 s give a 16 Mbps sample and a new
      // estimate of 0.7 * 16 + 0.3 * 12 = 14.8 Mbps. An 8 Mbps sample would lower it more slowly,
      // to 10.8.
      double sample = 8.0 * static_cast<double>(rateWindowBytes_) / elapsed;
      double w = sample > estimatedBps_ ? kRiseWeight : kFallWeight;
      estimatedBps_ = std::clamp(w * sample + (1 - w) * estimatedBps_, kMinEstimateBps, kMaxEstimateBps);
      rateWindowStart_ = now;
      // The packet that closes a window was counted in it, so the next one starts at zero.
      rateWindowBytes_ = 0;
    }
  }
  while (pacedCount() >= kMaxPacedPackets) evictOnePaced();
  if (packet.Kind == DownlinkParity) ++pacedParity_;
  pacedQueue_.push_back(std::move(packet));
  pacedBytes_ += len;
}

// Makes room by dropping the oldest parity packet, or the oldest packet of the queue when no
// parity waits. Needs at least one paced packet.
void DownlinkPacer::evictOnePaced() {
  auto victim = pacedQueue_.end();
  if (pacedParity_ > 0) {
    victim = std::find_if(pacedQueue_.begin() + static_cast<std::ptrdiff_t>(pacedHead_), pacedQueue_.end(),
                          [](const QueuedPacket& p) { return p.Kind == DownlinkParity; });
  }
  if (victim != pacedQueue_.end()) {
    pacedBytes_ -= static_cast<int64_t>(victim->PayloadSize());
    --pacedParity_;
    // The search began at pacedHead_, so erasing shifts only later packets and the head index
    // stays right.
    pacedQueue_.erase(victim);
  } else {
    QueuedPacket& head = pacedQueue_[pacedHead_];
    pacedBytes_ -= static_cast<int64_t>(head.PayloadSize());
    if (head.Kind == DownlinkParity) --pacedParity_;
    // The entry stays in the vector until compaction, so its payload is let go here.
    head.ReleasePayload();
    ++pacedHead_;
  }
  compactPacedQueueIfNeeded();
  pacedBytes_ = std::max<int64_t>(pacedBytes_, 0);
}

void DownlinkPacer::compactPacedQueueIfNeeded() {
  if (pacedHead_ >= pacedQueue_.size()) {
    pacedQueue_.clear();
    pacedHead_ = 0;
    pacedBytes_ = 0;
    pacedParity_ = 0;
    return;
  }
  // Erasing only when at least half the vector is consumed means no more packets are moved than
  // were taken out: with 100 of 200 consumed, 100 move.
  if (pacedHead_ >= kCompactMinConsumed && pacedHead_ * 2 >= pacedQueue_.size()) {
    pacedQueue_.erase(pacedQueue_.begin(), pacedQueue_.begin() + static_cast<std::ptrdiff_t>(pacedHead_));
    pacedHead_ = 0;
  }
}

double DownlinkPacer::effectiveBytesPerSecond() const {
  double r = std::max((lossy_ ? kLossyHeadroom : kHeadroom) * estimatedBps_, kMinRateBps);
  if (hasCeiling_) r = std::min(r, std::max(bandwidthCeiling_, kMinCeilingBps));
  r *= 0.125;
  double backlog = static_cast<double>(pacedBytes_);
  if (backlog <= kBacklogAllowanceSeconds * r) return r;
  double x = backlog / kDrainSeconds;
  if (hasCeiling_) {
    // A deep backlog may exceed the ceiling. At a 10 Mbps ceiling, 30000 bytes are held to 1437500
    // bytes/s, but 60000 pass the 43750-byte limit and go at 4000000.
    if (backlog > kCeilingBacklogSeconds * r || pacedCount() >= kCeilingBacklogPackets) {
      x = backlog / kCeilingDrainSeconds;
    } else {
      x = std::min(x, std::max(kCeilingDrainHeadroom * bandwidthCeiling_, kMinCeilingBps) * 0.125);
    }
  }
  return std::max(r, x);
}

double DownlinkPacer::burstCapacityBytes(double bytesPerSecond) {
  return std::clamp(kBurstSeconds * bytesPerSecond, kMinBurstBytes, kMaxBurstBytes);
}

// Computes the balance without storing it, so NextWakeDelay can ask without spending or refilling.
// Credit for idle time stops at 50 ms and at the bucket size; before the first paced dequeue the
// starting balance is returned as it is.
double DownlinkPacer::tokensAt(base::MonoTime now, double rate, double cap) const {
  double tokens = tokensBytes_;
  if (hasRefill_ && now > lastRefillAt_) {
    tokens += std::min(toSeconds(now - lastRefillAt_), kMaxRefillSeconds) * rate;
    tokens = std::min(tokens, cap);
  }
  return tokens;
}

std::vector<QueuedPacket>& DownlinkPacer::DequeueDueInto(std::vector<QueuedPacket>& out, base::MonoTime now,
                                                         int max) {
  // max counts packets added by this call, on top of what out already holds.
  size_t limit = out.size() + static_cast<size_t>(max <= 0 ? kDefaultDequeueMax : max);
  // Lower kind numbers go first, and the immediate packets use up the same limit as the paced
  // ones.
  for (auto& q : immediate_) {
    while (!q.empty() && out.size() < limit) {
      out.push_back(std::move(q.front()));
      q.pop();
      --immediateCount_;
    }
  }
  if (pacedCount() == 0 || out.size() >= limit) return out;

  auto take = [&] {
    QueuedPacket& p = pacedQueue_[pacedHead_++];
    // Size and kind must be read before the packet is moved out.
    pacedBytes_ = std::max<int64_t>(pacedBytes_ - static_cast<int64_t>(p.PayloadSize()), 0);
    if (p.Kind == DownlinkParity) --pacedParity_;
    out.push_back(std::move(p));
  };
  if (!PacingEnabled) {
    while (pacedCount() > 0 && out.size() < limit) take();
  } else {
    // Fixed for the whole call from the backlog at entry, so the rate does not sink as the loop
    // drains the queue.
    double rate = effectiveBytesPerSecond();
    double cap = burstCapacityBytes(rate);
    tokensBytes_ = tokensAt(now, rate, cap);
    hasRefill_ = true;
    lastRefillAt_ = now;
    while (pacedCount() > 0 && out.size() < limit) {
      double cost = static_cast<double>(std::max<size_t>(pacedQueue_[pacedHead_].PayloadSize(), 1));
      // A packet larger than the bucket needs only a full bucket and leaves a debt.
      if (std::min(cap, cost) > tokensBytes_) break;
      // With a 4000-byte bucket, a 5000-byte packet leaves when the bucket is full and the balance
      // falls to -1000, which later refills repay. The debt is held to one bucket, so a 9000-byte
      // packet leaves -4000.
      tokensBytes_ = std::max(tokensBytes_ - cost, -cap);
      take();
    }
  }
  compactPacedQueueIfNeeded();
  return out;
}

// The flag tells whether anything is queued; a zero delay with it set means a packet can go now.
WakeDelay DownlinkPacer::NextWakeDelay(base::MonoTime now) const {
  if (immediateCount_ > 0) return {base::Duration::zero(), true};
  if (pacedCount() == 0) return {base::Duration::zero(), false};
  if (!PacingEnabled) return {base::Duration::zero(), true};
  double rate = effectiveBytesPerSecond();
  double cap = burstCapacityBytes(rate);
  double tokens = tokensAt(now, rate, cap);
  double need =
      std::min(static_cast<double>(std::max<size_t>(pacedQueue_[pacedHead_].PayloadSize(), 1)), cap);
  if (need <= tokens) return {base::Duration::zero(), true};
  // At 1000000 bytes/s, a shortage of 3000 bytes waits 3 ms, while one of 500 bytes is raised from
  // 0.5 ms to the 1 ms minimum.
  auto wait =
      std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>((need - tokens) / rate));
  return {std::clamp<base::Duration>(wait, kMinWake, kMaxWake), true};
}

void DownlinkPacer::ApplyLinkFeedback(const LinkFeedback& feedback, base::MonoTime now) {
  uint16_t loss = feedback.LossRate;
  uint16_t owd = feedback.OWD;
  uint32_t kbps = feedback.ReceiveKbps;
  if (owd >= kOWDCongested) {
    ++congestedOWDStreak_;
  } else if (owd < kOWDRecovered) {
    congestedOWDStreak_ = 0;
  }
  // Loss that the phone's FEC repaired is random loss on the path, not a
  // queue overflowing, and says nothing about the path's capacity: a ceiling
  // cut for it only makes every keyframe wait behind a rate below the
  // stream's own. Without a delay signal, loss counts only when nothing was
  // repaired (no FEC, or FEC off or overwhelmed) or it is beyond repair.
  uint16_t unrepaired = (feedback.FECRecovered == 0 || loss >= kLossBeyondRepair) ? loss : 0;
  bool congested = (owd >= kOWDRecovered && loss >= kLossWithDelay) ||
                   congestedOWDStreak_ >= kOWDStreakCongested || owd >= kOWDSevere ||
                   (unrepaired >= kLossHeavy && kbps != 0);
  double received = 1000.0 * kbps;
  if (congested) {
    bool allowed = kbps != 0 && (!hasCut_ || now - lastBandwidthCut_ >= kMinCutInterval);
    if (!allowed) return;
    // The phone merely received little because little was sent.
    if (loss < kLossWithDelay && pacedCount() == 0 && received < kUnderusedFraction * estimatedBps_) return;
    bandwidthCeiling_ = std::clamp(kCutFraction * received, kMinCeilingBps, kMaxEstimateBps);
    hasCeiling_ = true;
    hasCut_ = true;
    lastBandwidthCut_ = now;
    return;
  }
  if (!hasCeiling_) return;
  bool settled = hasCut_ && now - lastBandwidthCut_ >= kCeilingSettle;
  if (settled && owd <= kOWDClear && unrepaired < kLossWithDelay) {
    hasCeiling_ = false;
    bandwidthCeiling_ = 0;
    return;
  }
  if (owd >= kOWDHold || unrepaired >= kLossHold) return;
  double raised = kCeilingRaise * bandwidthCeiling_ + kCeilingRaiseBps;
  if (raised < kCeilingReleaseFactor * estimatedBps_) {
    bandwidthCeiling_ = std::min(raised, kMaxEstimateBps);
  } else {
    hasCeiling_ = false;
    bandwidthCeiling_ = 0;
  }
}

void DownlinkPacer::Reset() {
  for (auto& q : immediate_) q.clear();
  immediateCount_ = 0;
  pacedQueue_.clear();
  pacedHead_ = 0;
  pacedBytes_ = 0;
  pacedParity_ = 0;
  tokensBytes_ = kInitialTokensBytes;
  // Without a refill time, the first dequeue after a reset gets only the starting tokens and no
  // credit for the time before.
  hasRefill_ = false;
  lastRefillAt_ = {};
  hasRateWindow_ = false;
  rateWindowStart_ = {};
  rateWindowBytes_ = 0;
  estimatedBps_ = kInitialEstimatedBps;
  lossy_ = false;
  congestedOWDStreak_ = 0;
  hasCeiling_ = false;
  bandwidthCeiling_ = 0;
  hasCut_ = false;
  lastBandwidthCut_ = {};
}

// Also forgets the last cut, so the next congested report can cut at once. Queues, tokens and the
// rate estimate stay.
void DownlinkPacer::ClearBandwidthCeiling() {
  hasCeiling_ = false;
  bandwidthCeiling_ = 0;
  hasCut_ = false;
  lastBandwidthCut_ = {};
  congestedOWDStreak_ = 0;
}

// Ignores case and surrounding space; text it does not know, or none, selects the default mode.
StreamClassifierMode ParseStreamClassifierMode(std::string_view text) {
  std::string mode = base::ToLowerASCII(base::TrimSpace(text));
  if (mode == "moonlight" || mode == "sunshine" || mode == "apollo") return StreamModePCGame;
  if (mode == "raw" || mode == "udp" || mode == "generic") return StreamModeRawUDP;
  return StreamModeDefault;
}

namespace {

// PC game streaming: RTP version 2 puts 0b10 in the top bits of byte 0.
constexpr size_t kPCControlMax = 64;
constexpr size_t kPCAudioMax = 512;
constexpr uint8_t kRTPv2Low = 0x80;
constexpr uint8_t kRTPv2High = 0xBF;
constexpr size_t kRawControlMax = 96;
// PlayStation remote play: the low nibble of byte 0 is the Takion packet type.
constexpr uint8_t kTakionVideo = 2;
constexpr uint8_t kTakionAudio = 3;
constexpr size_t kTakionVideoMin = 24;
constexpr size_t kTakionAudioMin = 20;
constexpr uint8_t kTakionLongHeader = 0x10;
constexpr size_t kAuxMarkerLong = 22;
constexpr size_t kAuxMarkerShort = 19;
constexpr uint8_t kAuxMarker = 2;

}  // namespace

DownlinkClass ClassifyDownlinkWithMode(base::ByteView payload, StreamClassifierMode mode) {
  size_t n = payload.size();
  switch (mode) {
    case StreamModePCGame:
      // This also catches an empty payload before byte 0 is read. Above 64 bytes, a 300-byte
      // packet starting with 0x80 is audio, while 1200 bytes with the same start are video.
      if (n <= kPCControlMax) return DownlinkControl;
      if (payload[0] < kRTPv2Low || payload[0] > kRTPv2High || n > kPCAudioMax) return DownlinkVideo;
      return DownlinkAudio;
    case StreamModeRawUDP:
      return n > kRawControlMax ? DownlinkVideo : DownlinkControl;
    default:
      break;
  }
  if (n == 0) return DownlinkControl;
  // A first byte of 0x12 gives type 2: video from 24 bytes on, control when shorter.
  uint8_t type = payload[0] & 0x0F;
  if (type == kTakionVideo && n >= kTakionVideoMin) return DownlinkVideo;
  if (type != kTakionAudio || n < kTakionAudioMin) return DownlinkControl;
  size_t p = (payload[0] & kTakionLongHeader) ? kAuxMarkerLong : kAuxMarkerShort;
  // The bound matters for long headers: a 21-byte packet starting with 0x13 passes the audio
  // minimum but has no byte 22, so it counts as plain audio.
  return p < n && payload[p] == kAuxMarker ? DownlinkAudioAux : DownlinkAudio;
}

}  // namespace tessaro::protocol
