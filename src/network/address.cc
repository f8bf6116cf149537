/*
 * Converts between address text, 16-byte values and host:port strings, and sorts addresses into
 * ranges. ParseIP is the way in for text: dotted IPv4 is stored behind the mapped prefix, by which
 * To4 recognises it again, and inPrefix4 then compares its 32-bit form. The text classifiers end
 * up in the overloads for parsed values, so both judge an address by the same ranges. Text that
 * does not parse belongs to no class.
 */
#include "network/address.h"

#include <fmt/format.h>

#include <cstring>

#include "network/socket_sys.h"

namespace tessaro::network {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool inPrefix4(const IP& ip, uint8_t a, uint8_t b, int bits) {
  auto v4 = ip.To4();
  if (!v4) return false;
  uint32_t addr = (uint32_t((*v4)[0]) << 24) | (uint32_t((*v4)[1]) << 16) | (uint32_t((*v4)[2]) << 8) |
                  uint32_t((*v4)[3]);
  uint32_t net = (uint32_t(a) << 24) | (uint32_t(b) << 16);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for a zero-length prefix.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (addr & mask) == (net & mask);
}

template <typename F>
bool onParsed(std::string_view text, F f) {
  auto ip = ParseIP(text);
  return ip && f(*ip);
}

}  // namespace

IP IP::FromIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return FromIPv4({a, b, c, d}); }

IP IP::FromIPv4(const std::array<uint8_t, 4>& v4) {
  IP ip;
  std::memcpy(ip.b_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
  std::memcpy(ip.b_.data() + 12, v4.data(), 4);
  return ip;
}

IP IP::FromBytes16(const std::array<uint8_t, 16>& b) {
  IP ip;
  ip.b_ = b;
  return ip;
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  // A default IP is all zeros and lacks the two 0xff bytes, so it counts as IPv6 and prints as
  // "::".
  if (std::memcmp(b_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) != 0) return std::nullopt;
  return std::array<uint8_t, 4>{b_[12], b_[13], b_[14], b_[15]};
}

std::string IP::String() const {
  if (auto v4 = To4()) return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  uint16_t w[8];
  // Groups are in network order, high byte first, whatever the host's byte order.
  for (int i = 0; i < 8; i++) w[i] = uint16_t((b_[2 * i] << 8) | b_[2 * i + 1]);
  // The longest run of two or more zero groups is written as "::"; the first
  // of equal runs wins.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; the loop's own increment accounts for its last group.
      i += bestLen - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than the longest
  // address text cannot be one.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // 45 characters at most plus the terminator, so the write at text.size() stays inside the
  // buffer.
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> v4;
    if (inet_pton(AF_INET, buf, v4.data()) != 1) return std::nullopt;
    return IP::FromIPv4(v4);
  }
  std::array<uint8_t, 16> v6;
  if (inet_pton(AF_INET6, buf, v6.data()) != 1) return std::nullopt;
  return IP::FromBytes16(v6);
}

bool IsPrivateLANIPv4(const IP& ip, bool allowLoopback) {
  if (allowLoopback && IsLoopbackIPv4(ip)) return true;
  return inPrefix4(ip, 10, 0, 8) || inPrefix4(ip, 172, 16, 12) || inPrefix4(ip, 192, 168, 16);
}
bool IsCGNATIPv4(const IP& ip) { return inPrefix4(ip, 100, 64, 10); }
bool IsLinkLocalIPv4(const IP& ip) { return inPrefix4(ip, 169, 254, 16); }
bool IsTUNProxyIPv4(const IP& ip) { return inPrefix4(ip, 198, 18, 15); }
bool IsLoopbackIPv4(const IP& ip) { return inPrefix4(ip, 127, 0, 8); }
// The mask keeps the top three bits, so first bytes 0x20 to 0x3F qualify.
bool IsGlobalUnicastIPv6(const IP& ip) { return !ip.Is4() && (ip.Bytes16()[0] & 0xE0) == 0x20; }

bool IsPrivateLANIPv4(std::string_view text, bool allowLoopback) {
  return onParsed(text, [&](const IP& ip) { return IsPrivateLANIPv4(ip, allowLoopback); });
}
bool IsCGNATIPv4(std::string_view text) {
  return onParsed(text, [](const IP& ip) { return IsCGNATIPv4(ip); });
}
bool IsLinkLocalIPv4(std::string_view text) {
  return onParsed(text, [](const IP& ip) { return IsLinkLocalIPv4(ip); });
}
bool IsTUNProxyIPv4(std::string_view text) {
  return onParsed(text, [](const IP& ip) { return IsTUNProxyIPv4(ip); });
}
bool IsNonPublicIPv4(std::string_view text) {
  return IsPrivateLANIPv4(text, true) || IsCGNATIPv4(text) || IsLinkLocalIPv4(text);
}
bool IsGlobalUnicastIPv6(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return false;
  return onParsed(text, [](const IP& ip) { return IsGlobalUnicastIPv6(ip); });
}

std::optional<std::array<uint8_t, 8>> IPv6Prefix64(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text);
  if (!ip || ip->Is4()) return std::nullopt;
  std::array<uint8_t, 8> out;
  std::memcpy(out.data(), ip->Bytes16().data(), 8);
  return out;
}

// For "[::1]:80" the bracket closes at index 4, the host is "::1" and the port text starts at
// index 6. The host is not checked to be an address, and ":80" yields an empty one.
std::optional<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return std::nullopt;
    }
    hp.host = std::string(address.substr(1, close - 1));
    portText = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = std::string(address.substr(0, colon));
    // An unbracketed host with a colon of its own is ambiguous.
    if (hp.host.find(':') != std::string::npos) return std::nullopt;
    portText = address.substr(colon + 1);
  }
  // Five digits reach at most 99999, so the sum cannot overflow; the range check afterwards
  // refuses values such as 70000.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + uint32_t(c - '0');
  }
  if (port > 65535) return std::nullopt;
  hp.port = uint16_t(port);
  return hp;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tessaro::network
