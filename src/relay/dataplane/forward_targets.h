// Targets that a phone's forward never reaches, even when the port lists
// allow them: the base station's own web console (a paired phone is no
// console administrator) on any of the machine's own addresses, loopback
// and "this host" forms included, and, for UDP tunnels, broadcast addresses
// (the limited broadcast and each of the machine's networks' own, from its
// netmask). Other services on the machine stay reachable.
//
// Pure functions over the machine's addresses, which the caller reads
// (hostIPv4Addresses) when a forward opens. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::relay {

struct hostIPv4 {
  std::array<uint8_t, 4> addr{};
  std::array<uint8_t, 4> mask{};  // 255.255.255.255 when unknown
};

// The machine's IPv4 addresses with their netmasks, from its interfaces;
// empty when they cannot be read.
std::vector<hostIPv4> hostIPv4Addresses();

// Whether a forward to `target` (IPv4 text, as the policy judged it) and
// `port` is refused: TCP to the console port (0: no console) on one of the
// machine's own addresses, or UDP to a broadcast address.
bool forwardTargetRefused(bool tcp, const std::string& target, uint16_t port, uint16_t consolePort,
                          const std::vector<hostIPv4>& host);

}  // namespace tessaro::relay
