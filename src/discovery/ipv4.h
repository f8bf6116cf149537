// IPv4 helpers shared by the probe and the wake senders; internal to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "network/address.h"

namespace tessaro::discovery {

// The address when the text is IPv4 (IPv4-mapped IPv6 included).
inline std::optional<network::IP> parseIPv4(std::string_view text) {
  auto ip = network::ParseIP(text);
  if (!ip || !ip->Is4()) return std::nullopt;
  return ip;
}

// The four octets as one big-endian number; the address must be IPv4.
inline uint32_t ipv4Number(const network::IP& ip) {
  auto b = *ip.To4();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace tessaro::discovery
