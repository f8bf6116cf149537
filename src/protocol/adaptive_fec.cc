/*
 * Turns link reports and NACK counts into a protection level and a burst estimate, from which the
 * XOR and Reed-Solomon settings are read. Update refreshes the round-trip baseline, then sorts the
 * report: signs of congestion zero the level and start a brake, while anything else raises the
 * level at once or lets it sink one step. NoteNack can raise the level between reports but not
 * lower it, and leaves it alone while the brake runs.
 */
#include "protocol/adaptive_fec.h"

#include <algorithm>
#include <chrono>

namespace tessaro::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Round-trip baseline: the smallest sample of the current and the previous
// bucket, so a baseline older than 30 s never lingers.
constexpr auto kRTTBucketRoll = seconds(15);
constexpr auto kRTTBucketExpire = seconds(30);

// Loss that looks like congestion: much of it, many events, or delay growth.
constexpr uint16_t kCongestedLoss = 250;
constexpr uint16_t kHeavyLoss = 120;
constexpr uint16_t kHeavyLossEvents = 20;
constexpr uint16_t kOWDDelayLimit = 40;
constexpr uint16_t kRTTDelayLimit = 50;
constexpr uint16_t kMildLoss = 15;
constexpr uint16_t kMildEventsWithOWD = 8;
constexpr uint16_t kMildEventsWithRTT = 10;
constexpr auto kCongestionBrake = milliseconds(1500);

// Loss rate thresholds of the levels.
constexpr uint16_t kLevel3Loss = 60;
constexpr uint16_t kLevel2Loss = 25;
constexpr uint16_t kLevel1Loss = 3;
constexpr int kMaxBurst = 3;
constexpr int kNackLevel2Count = 4;

constexpr auto kStepDownQuiet = seconds(3);
constexpr auto kKeyframeProtectionAfterLoss = seconds(5);

}  // namespace

// A minimum of 0 means no sample. With a bucket begun at 0 s, a sample at 20 s moves its minimum
// to the previous slot and opens a new bucket, while one at 30 s or later discards both. A time
// before the bucket start also begins afresh.
void AdaptiveFECController::noteRTT(uint16_t rtt, base::MonoTime now) {
  if (!currRTTBucketStart_ || now < *currRTTBucketStart_ || now - *currRTTBucketStart_ >= kRTTBucketExpire) {
    prevRTTBucketMin_ = 0;
    currRTTBucketMin_ = rtt;
    currRTTBucketStart_ = now;
  } else if (now - *currRTTBucketStart_ >= kRTTBucketRoll) {
    prevRTTBucketMin_ = currRTTBucketMin_;
    currRTTBucketMin_ = rtt;
    currRTTBucketStart_ = now;
  } else if (currRTTBucketMin_ == 0 || rtt < currRTTBucketMin_) {
    currRTTBucketMin_ = rtt;
  }
}

void AdaptiveFECController::raiseBurst(int burst) {
  maxObservedBurst_ = std::max(maxObservedBurst_, std::min(burst, kMaxBurst));
}

FECConfig AdaptiveFECController::Update(const LinkFeedback& feedback, base::MonoTime now) {
  const uint16_t loss = feedback.LossRate;
  const uint16_t events = feedback.LossEvents;
  const uint16_t rtt = feedback.RTT;
  const uint16_t owd = feedback.OWD;
  if (rtt != 0) noteRTT(rtt, now);

  uint16_t baseline = 0;
  for (uint16_t m : {currRTTBucketMin_, prevRTTBucketMin_}) {
    if (m != 0 && (baseline == 0 || m < baseline)) baseline = m;
  }
  // A reported one-way delay wins; otherwise the growth of the round trip over its baseline stands
  // in. With minima of 80 and 60 and a round trip of 130, the delay is 70.
  int delay = owd;
  if (owd == 0 && rtt != 0 && baseline > 0 && baseline < rtt) delay = rtt - baseline;

  bool mild = owd != 0 ? (delay < kOWDDelayLimit || (loss < kMildLoss && events < kMildEventsWithOWD))
                       : (delay < kRTTDelayLimit || (loss < kMildLoss && events < kMildEventsWithRTT));
  // A loss of 130 with 20 events is congestion at any delay; with 19 events it is ordinary as long
  // as the delay test passes.
  bool ordinary = loss < kCongestedLoss && (loss < kHeavyLoss || events < kHeavyLossEvents) && mild;
  if (!ordinary) {
    level_ = 0;
    maxObservedBurst_ = 1;
    lastStepDownAt_ = now;
    congestionBrakeUntil_ = now + kCongestionBrake;
    return FECConfig{0, 1};
  }

  int target = 0;
  if (loss >= kLevel3Loss) {
    target = 3;
  } else if (loss >= kLevel2Loss) {
    target = 2;
  } else if (loss >= kLevel1Loss || feedback.FECRecovered != 0 || events != 0) {
    target = 1;
  }
  // Only bursts above 1 matter here, and raiseBurst caps the estimate at 3.
  if (feedback.BurstLength > 1) raiseBurst(feedback.BurstLength);
  if (target > 0) {
    lastLossAt_ = now;
    level_ = std::max(level_, target);
  } else if (level_ > 0) {
    // Both timers must run out, so a level of 3 with its last loss at 0 s reaches 2 at 3 s, 1 at 6
    // s and 0 at 9 s at the earliest. Steps happen only when a report arrives.
    bool quietSinceLoss = lastLossAt_ && now - *lastLossAt_ >= kStepDownQuiet;
    bool quietSinceStep = !lastStepDownAt_ || now - *lastStepDownAt_ >= kStepDownQuiet;
    if (quietSinceLoss && quietSinceStep) {
      --level_;
      lastStepDownAt_ = now;
      if (level_ == 0) maxObservedBurst_ = 1;
    }
  }
  return CurrentConfig();
}

FECConfig AdaptiveFECController::NoteNack(int count, base::MonoTime now) {
  if (count <= 0) return CurrentConfig();
  if (brakeInForce(now)) return FECConfig{0, 1};
  lastLossAt_ = now;
  if (count > 1) raiseBurst(count);
  // One to three missing sequences ask for level 1, four or more for level 2; level 3 comes from a
  // report's loss rate alone.
  level_ = std::max(level_, count < kNackLevel2Count ? 1 : 2);
  return CurrentConfig();
}

FECConfig AdaptiveFECController::CurrentConfig() const {
  int burst = maxObservedBurst_ <= 0 ? 1 : maxObservedBurst_;
  switch (level_) {
    case 1:
      return {10, burst < 2 ? 1 : 2};
    case 2:
      return {6, burst > 2 ? 3 : 2};
    case 3:
      return {4, burst > 2 ? 3 : 2};
    default:
      return {0, 1};
  }
}

RSFECConfig AdaptiveFECController::CurrentRSConfig(base::MonoTime now) const {
  if (brakeInForce(now)) return {};
  int burst = maxObservedBurst_ <= 0 ? 1 : maxObservedBurst_;
  // The fields are source and parity counts for ordinary packets, then the same pair for
  // keyframes, then the keyframe switch.
  switch (level_) {
    case 1:
      return {12, 1, 10, 2, true};
    case 2:
      return {8, 2, 8, 3, true};
    case 3:
      return {burst < 3 ? 8 : 6, 3, 6, 4, true};
    default:
      break;
  }
  // Keyframes stay protected for a while after the last loss.
  if (lastLossAt_ && now >= *lastLossAt_ && now - *lastLossAt_ <= kKeyframeProtectionAfterLoss) {
    return {0, 0, 10, 2, true};
  }
  return {};
}

// Level, burst estimate and loss times survive, so protection carries over to the new path; the
// next sample opens a new bucket.
void AdaptiveFECController::ResetRTTBaseline() {
  currRTTBucketStart_.reset();
  currRTTBucketMin_ = 0;
  prevRTTBucketMin_ = 0;
  congestionBrakeUntil_.reset();
}

}  // namespace tessaro::protocol
