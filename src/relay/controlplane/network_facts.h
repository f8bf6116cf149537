// NetworkFacts is what the relay knows of its own network position: the LAN
// address it serves, its global IPv6 addresses, the public IPv4 address and
// port STUN saw, and what the router told (its WAN address, the port
// mapping, the IPv6 pinholes). It is a plain value; the relay keeps one under
// its lock and the refresh replaces its fields. AdvertisedEndpoints is the
// rule that turns the facts into the addresses a phone is given; it is pure
// and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profile/endpoint.h"

namespace tessaro::relay {

struct NetworkFacts {
  std::string lanInterface;
  std::string lanIPv4;
  std::string lanNetmask;
  std::vector<std::string> globalIPv6s;  // those with a bound socket, in the system's order
  std::string externalIPv4;              // STUN's view, else the router's WAN address
  uint16_t stunExternalPort = 0;         // 0: STUN gave no answer
  bool natSymmetric = false;
  std::string routerWANIPv4;
  bool routerWANHidden = false;  // the router answered without a usable WAN address
  bool isDoubleNAT = false;
  bool upnpIPv4Mapped = false;
  bool upnpIPv6Pinhole = false;
  // The router's port forwarded to the relay port (0 without mapping) and
  // the protocol that made it.
  uint16_t mappedExternalPort = 0;
  std::string mappingProtocol;
  std::string routerDescription;
  bool tunProxyActive = false;
  bool firewallKnown = false;
  bool firewallAllowed = false;
};

// The endpoints a phone is given for the relay port, best first: in
// loopback mode ::1 and 127.0.0.1; otherwise each global IPv6 address, the
// public IPv4 address at the port STUN saw and (or) at the mapped one, the
// custom host (when set) and the LAN address.
std::vector<profile::Endpoint> AdvertisedEndpoints(const NetworkFacts& facts, uint16_t port,
                                                   const std::string& customHost, bool loopbackOnly);

}  // namespace tessaro::relay
