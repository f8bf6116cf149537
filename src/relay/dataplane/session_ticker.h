// SessionTicker runs the relay's per-session rounds: the reliable
// retransmission and expiry round every 15 ms and the forwarding-rate round
// every second. Both have work only while a session is admitted, so the
// ticker is armed by the first session and disarmed by the end of the last
// one; disarmed, its loop sleeps on a wake descriptor with no deadline and
// the process does not wake for it at all. Pending sessions do not arm it:
// they are dropped by their own lookups, not by a round.
//
// The owner reports the number of admitted sessions after every change
// (SessionCountChanged, usually under its own lock; the ticker's lock is a
// leaf and the call never blocks). Run is the ticker task's body and calls
// the rounds with no lock of the ticker held. On arming, the rate round runs
// at once so its window starts with the session; on disarming it runs once
// more so the rate it reports falls to zero. All calls are thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wake_queue.h"

namespace tessaro::relay {

class SessionTicker {
 public:
  static constexpr auto kRetransmitPeriod = std::chrono::milliseconds(15);
  static constexpr auto kThroughputPeriod = std::chrono::seconds(1);

  struct Rounds {
    std::function<void()> retransmitAndExpire;
    std::function<void()> throughput;
  };

  // The number of admitted sessions now; 0 disarms, anything else arms.
  void SessionCountChanged(size_t count);
  // Whether the rounds are due (a session is admitted).
  bool Armed() const;
  // Whether Run is parked with no deadline, waiting to be armed or stopped.
  bool Parked() const;
  // Ok, or why the ticker cannot wait (out of descriptors).
  base::Status InitStatus() const { return wake_.InitStatus(); }

  // Runs the rounds while armed until stop ends. Missed rounds are not made
  // up: the next one is a full period away.
  void Run(const base::Context& stop, const Rounds& rounds);

 private:
  mutable std::mutex mu_;
  bool armed_ = false;
  bool parked_ = false;
  base::WakeQueue wake_;
};

}  // namespace tessaro::relay
