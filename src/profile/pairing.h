// The pairing profile and the pairing link that hands it to the phone:
// "bellwyn://relay?d=" + base64url (no padding) of a compact JSON payload with
// the relay's ID, name, secret, port, endpoints, signal setting and platform.
// The QR form keeps at most two IPv6 endpoints and 24 characters of the name
// so the code stays small. Values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "profile/endpoint.h"
#include "profile/platform.h"

namespace tessaro::profile {

inline constexpr std::string_view kPairingURLPrefix = "bellwyn://relay?d=";
inline constexpr int kPairingFormatVersion = 1;
inline constexpr size_t kQRMaxIPv6Endpoints = 2;
inline constexpr size_t kQRMaxNameRunes = 24;

// Built in memory whenever the network facts or the configuration change;
// never stored as such.
struct Profile {
  std::string ID;
  std::string Name;
  base::Bytes Secret;
  uint16_t Port = 0;
  std::vector<Endpoint> Endpoints;  // ordered by SortEndpoints
  std::string SignalURL;            // the setting to hand to the phone, or "off"
  profile::Platform Platform;
  base::WallTime UpdatedAt;
};

// The full link: every endpoint, the whole name.
std::string PairingURL(const Profile& p);
// The link for the QR code.
std::string QRPairingURL(const Profile& p);

// What a pairing link carries, read back (as the phone reads it).
struct PairingPayload {
  int64_t Version = 0;
  std::string ID;
  std::string Name;
  base::Bytes Secret;
  uint16_t Port = 0;
  std::vector<Endpoint> Endpoints;  // kinds restored from their codes ("c" gives custom)
  std::string SignalURL;
  std::string PlatformToken;  // the compact token, "lin" for linux
};

// Reads a link made by PairingURL or QRPairingURL. Any text gives a payload
// or an error.
base::Result<PairingPayload> DecodePairingURL(std::string_view url);

// Decodes base64url after cutting any trailing "=": the form the secret is
// stored and shared in, accepted with or without padding.
base::Result<base::Bytes> Base64URLDecode(std::string_view text);

}  // namespace tessaro::profile
