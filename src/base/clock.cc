/*
 * Formats Unix seconds as a UTC stamp and wall time as a local clock, through gmtime_r and
 * localtime_r, which fill a caller's buffer and so keep concurrent calls apart.
 */
#include "base/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace tessaro::base {

std::string FormatRFC3339UTC(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLocalClock(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tessaro::base
