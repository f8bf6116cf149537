// Status and HealthDigest: the records the relay puts into its pong, hello-ack
// and punch bodies (and, for the digest, into host advertisements). JSON keys
// are written in a fixed order, optional keys are left out when empty, and
// lists are always arrays. Plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::protocol {

struct HealthDigest {
  int64_t Version = 0;
  std::string Platform;
  std::string AppVersion;
  int64_t UptimeSec = 0;
  int64_t IPv6Count = 0;
  std::string IPv6Prefix;
  std::string NAT;
  bool DoubleNAT = false;
  std::string WANKind;
  bool UPnPV4 = false;
  bool UPnPV6 = false;
  std::string LANSubnet;
  std::string RouterBrand;
  std::string RouterModel;
  std::optional<bool> FirewallOK;
  bool TUNActive = false;
  std::optional<int64_t> ClockDriftSec;
  std::string SignalingState;
  int64_t KnocksReceived = 0;
  int64_t KnocksDroppedClock = 0;
  int64_t PunchesSent = 0;
  int64_t PS5Count = 0;
  std::vector<std::string> PS5States;
  double CapturedAt = 0;  // Unix seconds with a fraction

  bool operator==(const HealthDigest&) const = default;
};

struct Status {
  std::string Name;
  uint16_t Port = 0;
  std::string LANIPv4;
  std::vector<std::string> GlobalIPv6s;
  std::string ExternalIPv4;
  // One JSON object per console or LAN host, in its own key order. The
  // records are built by the package that discovers them; this one only
  // carries them.
  std::vector<base::Json> Hosts;
  std::string RelayVersion;
  uint16_t Capabilities = 0;
  std::optional<HealthDigest> Health;

  bool operator==(const Status&) const = default;
};

base::Json HealthDigestToJSON(const HealthDigest& d);
base::Json StatusToJSON(const Status& s);
// Compact JSON text of the status.
std::string EncodeStatusJSON(const Status& s);

// Readers for the peer's side. Unknown keys are ignored and keys match
// without regard to letter case; a value of the wrong type is an error.
base::Result<HealthDigest> HealthDigestFromJSON(const base::Json& v);
base::Result<Status> StatusFromJSON(const base::Json& v);
base::Result<Status> ParseStatusJSON(std::string_view text);

}  // namespace tessaro::protocol
