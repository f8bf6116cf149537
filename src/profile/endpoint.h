// Endpoint: one address at which a relay or a phone may be reached, as the
// pairing link, host advertisements and knocks carry it. Kinds other than the
// four named here may arrive from a phone and are kept as they are. Values
// and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::profile {

using EndpointKind = std::string;

inline constexpr std::string_view kKindIPv6 = "ipv6";
inline constexpr std::string_view kKindExternalIPv4 = "externalIPv4";
inline constexpr std::string_view kKindCustom = "custom";
inline constexpr std::string_view kKindLANIPv4 = "lanIPv4";

struct Endpoint {
  std::string Host;  // IPv4 text, IPv6 text without brackets, or a host name
  uint16_t Port = 0;
  EndpointKind Kind;

  bool operator==(const Endpoint&) const = default;
};

// Lower is preferred: ipv6 0, externalIPv4 1, custom 2, lanIPv4 3, others 4.
int Priority(const Endpoint& e);

// "[host]:port" for ipv6, "host:port" otherwise.
std::string DisplayAddress(const Endpoint& e);

// A copy ordered by priority, then by host text (bytes), then by port.
std::vector<Endpoint> SortEndpoints(const std::vector<Endpoint>& endpoints);

// {"host": ..., "port": ..., "kind": ...}
base::Json EndpointJSON(const Endpoint& e);
// Reads that object: keys in any letter case, unknown keys ignored, a missing
// or null key leaves its field empty; a wrong type or a port outside 0..65535
// is an error.
base::Result<Endpoint> DecodeEndpoint(const base::Json& value);

}  // namespace tessaro::profile
