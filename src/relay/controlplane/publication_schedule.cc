// The rules of when a host advertisement is published.
#include "relay/controlplane/publication_schedule.h"

namespace tessaro::relay {

namespace {

constexpr auto kRepublishUnchanged = std::chrono::minutes(15);
constexpr auto kStablePortDebounce = std::chrono::minutes(5);

}  // namespace

PublicationSchedule::Decision PublicationSchedule::Ask(const publishSignatures& sigs, bool hasIPv6,
                                                       bool force, base::MonoTime now) {
  bool changed = sigs.sig != lastSig_;
  bool never = !lastAt_;
  bool due = force || changed || never || now - *lastAt_ >= kRepublishUnchanged;
  if (!due) return {};
  if (!force && !never && hasIPv6 && sigs.stable == lastStableSig_ && now - *lastAt_ < kStablePortDebounce) {
    return {};
  }
  if (!force && inFlight_ && inFlightSig_ == sigs.sig) return {};
  inFlight_ = true;
  inFlightSig_ = sigs.sig;
  return {true, force || changed || never};
}

void PublicationSchedule::Finished(const publishSignatures& sigs, bool reached, base::MonoTime now) {
  if (inFlightSig_ == sigs.sig) {
    inFlight_ = false;
    inFlightSig_.clear();
  }
  if (!reached) return;
  lastSig_ = sigs.sig;
  lastStableSig_ = sigs.stable;
  lastAt_ = now;
}

bool PublicationSchedule::QuietFor(base::Duration interval, base::MonoTime now) const {
  return !lastAt_ || now - *lastAt_ > interval;
}

void PublicationSchedule::Forget() { *this = PublicationSchedule(); }

}  // namespace tessaro::relay
