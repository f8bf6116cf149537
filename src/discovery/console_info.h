// ConsoleInfo is one PlayStation console found on the home LAN, as a probe saw
// it. It is a plain value: the relay keeps lists of them, replaces those lists
// as a whole and hands copies to the phone, the web console and the profile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::discovery {

inline constexpr const char* kStateReady = "ready";
inline constexpr const char* kStateStandby = "standby";
inline constexpr const char* kStateUnknown = "unknown";

struct ConsoleInfo {
  std::string HostID;  // compared without regard to letter case
  std::string Name;    // the console's own name, or its IPv4 text when it sends none
  std::string IP;      // dotted IPv4
  std::string Kind;    // "ps5" or "ps4"
  std::string State;   // "ready", "standby" or "unknown"
  std::string RunningAppName;
  int64_t RoundTripMs = 0;  // 0 = not measured; otherwise at least 1

  bool operator==(const ConsoleInfo&) const = default;
};

// {"hostID","name","ip","kind","state"[,"runningAppName"][,"roundTripMs"]}.
base::Json ConsoleInfoToJSON(const ConsoleInfo& c);
// A JSON array, [] for an empty list.
base::Json ConsoleListToJSON(const std::vector<ConsoleInfo>& list);

// Decoders for peers that receive the list (keys matched case-insensitively,
// unknown keys ignored, missing keys left empty). A value of the wrong type is
// an error rather than a silent zero.
base::Result<ConsoleInfo> ConsoleInfoFromJSON(const base::Json& value);
base::Result<std::vector<ConsoleInfo>> ConsoleListFromJSON(const base::Json& value);

}  // namespace tessaro::discovery
