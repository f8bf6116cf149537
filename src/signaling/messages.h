// The two message bodies that travel sealed over the signaling server: the
// relay's HostAdvertisement and the phone's KnockPayload, with their JSON
// forms and time conversions. Plain values; every function is pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "profile/endpoint.h"
#include "protocol/status.h"

namespace tessaro::signaling {

// A knock: the phone asks the relay to punch towards its endpoints.
struct KnockPayload {
  std::string KnockID;
  double CreatedAt = 0;  // Unix seconds with a fraction
  std::vector<profile::Endpoint> ClientEndpoints;
  std::string Mode;  // "refresh", "probe" or anything else (an ordinary knock)

  bool operator==(const KnockPayload&) const = default;
};

// Where the relay can be reached right now, published on its host topic.
struct HostAdvertisement {
  std::string RelayID;
  double UpdatedAt = 0;  // Unix seconds with a fraction
  std::vector<profile::Endpoint> Endpoints;
  std::string ReplyToKnockID;  // left out when empty
  std::optional<protocol::HealthDigest> Health;

  bool operator==(const HostAdvertisement&) const = default;
};

// JSON in the order the peers expect; lists are always arrays.
base::Json ToJSON(const KnockPayload& k);
base::Json ToJSON(const HostAdvertisement& a);
inline const base::Json& ToJSON(const base::Json& j) { return j; }

// Readers: the body must be an object; keys match in any letter case, unknown
// keys are ignored, null leaves a field empty, a value of the wrong type is an
// error.
base::Status FromJSON(const base::Json& v, KnockPayload& out);
base::Status FromJSON(const base::Json& v, HostAdvertisement& out);

// Unix seconds with a fraction as an instant; nullopt (the unset time) for 0
// or less. Values past what the clock type holds are held at its far end.
std::optional<base::WallTime> UnixSecondsToTime(double seconds);
inline std::optional<base::WallTime> CreatedAtTime(const KnockPayload& k) {
  return UnixSecondsToTime(k.CreatedAt);
}
inline std::optional<base::WallTime> UpdatedAtTime(const HostAdvertisement& a) {
  return UnixSecondsToTime(a.UpdatedAt);
}

// Now as Unix seconds: nanoseconds since the epoch divided by 10^9.
double UnixSecondsNow();

}  // namespace tessaro::signaling
