// Time helpers: monotonic now for durations and deadlines, wall time for Unix
// seconds and log stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessaro::base {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

inline MonoTime MonoNow() { return std::chrono::steady_clock::now(); }
inline WallTime WallNow() { return std::chrono::system_clock::now(); }
inline int64_t UnixSeconds(WallTime t = WallNow()) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t UnixMillis(WallTime t = WallNow()) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// RFC 3339 in UTC to the second: 2026-12-19T02:44:41Z.
std::string FormatRFC3339UTC(int64_t unixSeconds);
// Local time as HH:MM:SS.
std::string FormatLocalClock(WallTime t);

}  // namespace tessaro::base
