// Builders and parsers for the two wake messages and the choice of
// Wake-on-LAN destinations.
#include "discovery/wake.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "discovery/ipv4.h"
#include "discovery/scanner.h"
#include "network/address.h"

namespace tessaro::discovery {

namespace {

// Sixteen digits of four bits fill a uint64_t exactly, so the shift in WakeupCredential cannot
// lose a digit.
constexpr size_t kMaxCredentialDigits = 16;
constexpr size_t kMagicSyncBytes = 6;
constexpr int kMagicRepeats = 16;
constexpr int kWOLPort = 9;
constexpr int kWOLEchoPort = 7;
constexpr std::string_view kLimitedBroadcast = "255.255.255.255";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string directedBroadcast24(const network::IP& ip) {
  auto b = *ip.To4();
  return fmt::format("{}.{}.{}.255", b[0], b[1], b[2]);
}

base::Error macFormatError(std::string_view text) {
  return base::Errorf("无效 MAC 地址格式：{}", base::Quote(text));
}

// Splits at sep and checks every group's width before the groups are joined.
std::optional<std::string> joinGroups(std::string_view text, std::string_view sep, size_t groups,
                                      size_t width) {
  std::vector<std::string> parts = base::Split(text, sep);
  if (parts.size() != groups) return std::nullopt;
  for (const auto& p : parts) {
    // The total length alone would not do: "a:bbb:cc:dd:ee:ff" also joins to twelve digits.
    if (p.size() != width) return std::nullopt;
  }
  return base::Join(parts, "");
}

}  // namespace

// Reads the digits from the most significant down, so "1a" becomes 1 * 16 + 10 = 26, which
// WakeupRequest then writes as "26". Empty text, a seventeenth digit or a character outside the
// hexadecimal set gives nothing.
std::optional<uint64_t> WakeupCredential(std::string_view text) {
  text = base::TrimSpace(text);
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.empty() || text.size() > kMaxCredentialDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int v = hexValue(c);
    if (v < 0) return std::nullopt;
    value = value << 4 | uint64_t(v);
  }
  return value;
}

base::Bytes WakeupRequest(std::string_view kind, uint64_t credential) {
  std::string text = fmt::format(
      "WAKEUP * HTTP/1.1\n"
      "client-type:vr\n"
      "auth-type:R\n"
      "model:w\n"
      "app-type:r\n"
      "user-credential:{}\n"
      "device-discovery-protocol-version:{}\n",
      credential, ProtocolVersion(kind));
  // The zero byte is part of the datagram; a std::string's size does not count its own terminator,
  // so it has to be appended.
  text.push_back('\0');
  return base::Bytes(text.begin(), text.end());
}

// Picks the layout by the one separator present. Mixed separators match none of the first three
// branches and can only reach the bare form when the text is exactly twelve characters long.
// Format errors quote the original text, before trimming.
base::Result<MAC> ParseMAC(std::string_view original) {
  std::string_view text = base::TrimSpace(original);
  if (text.empty()) return base::Err("MAC 地址不能为空");
  bool colon = base::Contains(text, ":"), dash = base::Contains(text, "-"), dot = base::Contains(text, ".");
  std::optional<std::string> hex;
  if (colon && !dash && !dot) {
    hex = joinGroups(text, ":", 6, 2);
  } else if (dash && !colon && !dot) {
    hex = joinGroups(text, "-", 6, 2);
  } else if (dot && !colon && !dash) {
    hex = joinGroups(text, ".", 3, 4);
  } else if (text.size() == 12) {
    hex = std::string(text);
  }
  if (!hex) return base::Err(macFormatError(original));
  auto bytes = base::HexDecode(*hex);
  // The size check also protects the copy below, which writes into a fixed six-byte array.
  if (!bytes || bytes->size() != MAC{}.size()) return base::Err(macFormatError(original));
  MAC mac;
  std::copy(bytes->begin(), bytes->end(), mac.begin());
  return mac;
}

std::string FormatMAC(const MAC& m) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

base::Bytes BuildWOLMagicPacket(const MAC& mac) {
  base::Bytes packet(kMagicSyncBytes, 0xFF);
  packet.reserve(kMagicSyncBytes + kMagicRepeats * mac.size());
  for (int i = 0; i < kMagicRepeats; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

std::vector<std::string> buildWOLTargets(std::string_view deviceIP, std::string_view broadcastIP,
                                         std::string_view localIP) {
  std::vector<std::string> targets;
  auto add = [&](const std::string& host, int port) {
    std::string t = fmt::format("{}:{}", host, port);
    // Compares host and port together, so one host may appear under both ports; the first
    // occurrence keeps its place.
    if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(std::move(t));
  };
  std::string_view bcast = base::TrimSpace(broadcastIP);
  if (auto b = parseIPv4(bcast)) {
    add(b->String(), kWOLPort);
    add(b->String(), kWOLEchoPort);
  }
  // A device address outside the private ranges and loopback adds nothing, neither itself nor its
  // broadcast.
  if (auto d = parseIPv4(base::TrimSpace(deviceIP)); d && network::IsPrivateLANIPv4(*d, true)) {
    add(d->String(), kWOLPort);
    // Tests the text, not the parse result: a broadcast that was given but does not parse still
    // turns off the derived /24 broadcasts. A loopback device keeps only its own entry.
    if (bcast.empty() && !network::IsLoopbackIPv4(*d)) {
      add(directedBroadcast24(*d), kWOLPort);
      add(directedBroadcast24(*d), kWOLEchoPort);
    }
  }
  if (auto l = parseIPv4(base::TrimSpace(localIP)); l && bcast.empty() && !network::IsLoopbackIPv4(*l)) {
    add(directedBroadcast24(*l), kWOLPort);
    add(directedBroadcast24(*l), kWOLEchoPort);
  }
  add(std::string(kLimitedBroadcast), kWOLPort);
  return targets;
}

}  // namespace tessaro::discovery
