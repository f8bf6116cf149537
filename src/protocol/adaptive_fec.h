// AdaptiveFECController decides how much forward error correction a session's
// downlink carries: a protection level from 0 (none) to 3, raised at once on
// reported loss, lowered one step after each quiet period, and forced off for
// a moment when the reports look like congestion rather than random loss
// (parity would only add load). It derives the XOR and Reed-Solomon encoder
// settings from the level. No lock of its own: the session's downlink mutex
// guards every call. Time comes in as `now`.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "protocol/fec.h"
#include "protocol/fec_rs.h"
#include "protocol/packets.h"

namespace tessaro::protocol {

inline constexpr int kMaxFECLevel = 3;

class AdaptiveFECController {
 public:
  // Digests one link report; returns the XOR settings after it.
  FECConfig Update(const LinkFeedback& feedback, base::MonoTime now);
  // Digests a NACK listing `count` missing sequences.
  FECConfig NoteNack(int count, base::MonoTime now);

  FECConfig CurrentConfig() const;
  RSFECConfig CurrentRSConfig(base::MonoTime now) const;
  int Level() const { return level_; }

  void Reset() { *this = AdaptiveFECController(); }
  // Forgets the round-trip baseline and lifts the congestion brake, for a
  // phone that moved to another path.
  void ResetRTTBaseline();

 private:
  bool brakeInForce(base::MonoTime now) const {
    return congestionBrakeUntil_ && now < *congestionBrakeUntil_;
  }
  void noteRTT(uint16_t rtt, base::MonoTime now);
  void raiseBurst(int burst);

  int level_ = 0;
  int maxObservedBurst_ = 1;
  std::optional<base::MonoTime> lastLossAt_;
  std::optional<base::MonoTime> lastStepDownAt_;
  std::optional<base::MonoTime> currRTTBucketStart_;
  uint16_t currRTTBucketMin_ = 0;
  uint16_t prevRTTBucketMin_ = 0;
  std::optional<base::MonoTime> congestionBrakeUntil_;
};

}  // namespace tessaro::protocol
