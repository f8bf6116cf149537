// IP addresses as values and the address classes the relay reasons with
// (private LAN, carrier-grade NAT, link-local, proxy TUN range, global
// unicast IPv6). An IP keeps the 16-byte form; IPv4 lives in it as
// ::ffff:a.b.c.d, so dotted and IPv4-mapped texts classify alike. All
// functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::network {

class IP {
 public:
  IP() = default;
  static IP FromIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromIPv4(const std::array<uint8_t, 4>& v4);
  static IP FromBytes16(const std::array<uint8_t, 16>& b);

  // The address in IPv4 form when it is IPv4 or IPv4-mapped.
  std::optional<std::array<uint8_t, 4>> To4() const;
  bool Is4() const { return To4().has_value(); }
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }
  // Dotted text for IPv4, RFC 5952 text (lower-case, longest zero run
  // compressed) otherwise.
  std::string String() const;

  bool operator==(const IP& o) const { return b_ == o.b_; }
  bool operator!=(const IP& o) const { return b_ != o.b_; }
  bool operator<(const IP& o) const { return b_ < o.b_; }

 private:
  std::array<uint8_t, 16> b_{};
};

// Parses dotted IPv4 or IPv6 text (no zone, no brackets, no port). Leading
// zeros in IPv4 octets are refused, as they are ambiguous (octal to some).
std::optional<IP> ParseIP(std::string_view text);

bool IsPrivateLANIPv4(std::string_view text, bool allowLoopback);
bool IsCGNATIPv4(std::string_view text);
bool IsLinkLocalIPv4(std::string_view text);
bool IsTUNProxyIPv4(std::string_view text);
bool IsNonPublicIPv4(std::string_view text);
bool IsGlobalUnicastIPv6(std::string_view text);

// The first 8 bytes of an IPv6 address (no zone, not IPv4 or IPv4-mapped).
std::optional<std::array<uint8_t, 8>> IPv6Prefix64(std::string_view text);

// The same classes on parsed values, for callers that hold an IP already.
bool IsPrivateLANIPv4(const IP& ip, bool allowLoopback);
bool IsCGNATIPv4(const IP& ip);
bool IsLinkLocalIPv4(const IP& ip);
bool IsTUNProxyIPv4(const IP& ip);
bool IsLoopbackIPv4(const IP& ip);
// 2000::/3, not IPv4 or IPv4-mapped (a parsed value carries no zone).
bool IsGlobalUnicastIPv6(const IP& ip);

// Splits "host:port" / "[v6]:port" the way the system's dialer does; the
// host may be empty. Fails on a missing or non-numeric port above 65535.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view address);
// Joins host and port, bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace tessaro::network
