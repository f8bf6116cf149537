// What the relay accepts from the home router about its own position. Any
// host on the LAN can answer an SSDP search (with a spoofed source too), name
// a description or control URL anywhere, or claim any outside address, and a
// gateway's NAT-PMP and PCP answers are bytes from another device. So:
// search answers count only from the gateways (the default routers), the
// URLs they lead to only on the LAN, outside addresses only when they are
// unicast, lifetimes only up to what was asked, and texts only cleaned.
// Plain values and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/address.h"
#include "network/interfaces.h"

namespace tessaro::network {

// Code points kept of a text the router sends (its friendly name).
inline constexpr size_t kRouterTextRunes = 128;

// Where the router may speak from and point to.
struct RouterScope {
  // Search answers are taken only from these addresses; with Open, from any.
  std::vector<IP> Gateways;
  // The IPv4 LAN: network address and mask (host order); descriptions and
  // control URLs must name a host inside it.
  bool HasIPv4 = false;
  uint32_t Network = 0;
  uint32_t Mask = 0;
  // The /64 prefixes of the relay's global IPv6 addresses; IPv6 URLs must
  // name a host in one of them, or a link-local or unique-local one.
  std::vector<std::array<uint8_t, 8>> IPv6Prefixes;
  // Accepts every source and URL: for the steps that are handed a location
  // directly (tests and lab tools that point at a known device).
  bool Open = false;

  bool AcceptsAnswerFrom(const IP& from) const;
  // An address literal on the LAN; never a host name, which could resolve
  // anywhere.
  bool AcceptsHost(std::string_view host) const;
  bool AcceptsURL(std::string_view url) const;
};

// The scope of a LAN: its default routers (or, when the routing table names
// none, the subnet's usual router addresses, .1 and .254 of the network),
// its IPv4 network (a /24 when the mask is unusable) and the /64s of ipv6s.
RouterScope RouterScopeFor(const LANInfo& lan, const std::vector<std::string>& gateways,
                           const std::vector<std::string>& ipv6s);
RouterScope OpenRouterScope();

// The dotted text of an outside IPv4 address worth publishing: IPv4 (or
// IPv4-mapped) and unicast, that is not in 0.0.0.0/8, loopback, multicast,
// or 240.0.0.0/4 with the broadcast address. Private and shared (100.64/10)
// addresses pass: they mean another NAT beyond the router.
std::optional<std::string> UsableExternalIPv4(std::string_view text);

// The lease a gateway granted, as the relay keeps it: never more than it
// asked for (renewing earlier than needed is harmless; a huge grant would
// otherwise overflow), never negative.
int ClampLeaseSeconds(uint64_t granted, int asked);

// The host of an absolute URL without port and brackets; "" for a URL
// without host; nullopt for text that is no absolute URL.
std::optional<std::string> URLHostname(std::string_view url);

}  // namespace tessaro::network
