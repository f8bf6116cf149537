// The ticker's loop: parked while no session is admitted, the two rounds on
// their own deadlines while one is.
#include "relay/dataplane/session_ticker.h"

#include <algorithm>

namespace tessaro::relay {

void SessionTicker::SessionCountChanged(size_t count) {
  bool armed = count != 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (armed_ == armed) return;
    armed_ = armed;
  }
  wake_.Signal();
}

bool SessionTicker::Armed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return armed_;
}

bool SessionTicker::Parked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return parked_;
}

void SessionTicker::Run(const base::Context& stop, const Rounds& rounds) {
  auto setParked = [this](bool parked) {
    std::lock_guard<std::mutex> lock(mu_);
    parked_ = parked;
  };
  const bool usable = wake_.InitStatus().has_value();
  for (;;) {
    if (stop.IsDone()) break;
    if (!Armed()) {
      setParked(true);
      // Armed may have been set between the check and the park; its token
      // is still waiting then, so the take returns at once. Without a wake
      // descriptor nothing could end the park, so the ticker looks again
      // every period as it did before it could park.
      if (!usable) {
        (void)stop.WaitFor(kRetransmitPeriod);
      } else if (!Armed()) {
        wake_.Take(stop);
      }
      setParked(false);
      continue;
    }
    rounds.throughput();
    auto nextRetransmit = base::MonoNow() + kRetransmitPeriod;
    auto nextThroughput = base::MonoNow() + kThroughputPeriod;
    while (Armed()) {
      auto wait = std::min(nextRetransmit, nextThroughput) - base::MonoNow();
      if (wait > base::Duration::zero()) {
        // A token here is a change of the session count: look again.
        if (wake_.Take(stop, wait)) continue;
      }
      if (stop.IsDone()) {
        setParked(false);
        return;
      }
      auto now = base::MonoNow();
      if (now >= nextThroughput) {
        rounds.throughput();
        nextThroughput = base::MonoNow() + kThroughputPeriod;
      }
      if (now >= nextRetransmit) {
        rounds.retransmitAndExpire();
        nextRetransmit = base::MonoNow() + kRetransmitPeriod;
      }
    }
    rounds.throughput();
  }
  setParked(false);
}

}  // namespace tessaro::relay
