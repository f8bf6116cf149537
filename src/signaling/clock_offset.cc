#include "signaling/clock_offset.h"

#include <algorithm>

namespace tessaro::signaling {

namespace {

constexpr base::Duration kReplaceBeyond = std::chrono::seconds(15);
constexpr base::Duration kHalfSecond = std::chrono::milliseconds(500);
// Server times past 2255 are held there so the sample stays within range.
constexpr int64_t kMaxServerUnixSeconds = 9'000'000'000;

}  // namespace

void ClockOffsetEstimate::Record(base::Duration sample, base::MonoTime now) {
  if (!known_) {
    offset_ = sample;
    known_ = true;
  } else {
    auto diff = sample - offset_;
    if (diff > kReplaceBeyond || diff < -kReplaceBeyond) {
      offset_ = sample;
    } else {
      // Wide arithmetic: three times a far-off offset may not fit 64 bits.
      __int128 blended = (__int128(3) * offset_.count() + sample.count()) / 4;
      offset_ = base::Duration(static_cast<base::Duration::rep>(blended));
    }
  }
  lastSyncAt_ = now;
}

void ClockOffsetEstimate::RecordServerTime(int64_t serverUnixSeconds, base::WallTime localNow,
                                           base::MonoTime now) {
  int64_t secs = std::clamp<int64_t>(serverUnixSeconds, 0, kMaxServerUnixSeconds);
  // Whole seconds are the server's time cut down: on average it was half a
  // second later, so agreeing clocks read 0 rather than +0.5 s.
  auto server = std::chrono::duration_cast<base::Duration>(std::chrono::seconds(secs)) + kHalfSecond;
  auto local = std::chrono::duration_cast<base::Duration>(localNow.time_since_epoch());
  Record(local - server, now);
}

}  // namespace tessaro::signaling
