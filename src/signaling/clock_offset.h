// The estimate of how far the local clock runs ahead of a signaling server's
// clock, fed by the server's Date headers and event times. Knock ages are
// judged against it, so one wild sample must not drag it far: close samples
// are blended in, only a jump of more than 15 s replaces it. A plain value;
// its owner guards it.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace tessaro::signaling {

class ClockOffsetEstimate {
 public:
  // A sample is local wall time minus server time.
  void Record(base::Duration sample, base::MonoTime now);
  // Local now minus the server time given in whole Unix seconds, taken as
  // the middle of that second.
  void RecordServerTime(int64_t serverUnixSeconds, base::WallTime localNow, base::MonoTime now);

  bool Known() const { return known_; }
  base::Duration Offset() const { return offset_; }
  // When the last sample arrived (monotonic); meaningful once known.
  base::MonoTime LastSyncAt() const { return lastSyncAt_; }

 private:
  bool known_ = false;
  base::Duration offset_{0};
  base::MonoTime lastSyncAt_{};
};

}  // namespace tessaro::signaling
