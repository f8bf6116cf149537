#include "network/stun.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace tessaro::network {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint8_t kBindingSuccess[2] = {0x01, 0x01};
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXORMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr size_t kAttrHeader = 4;
constexpr size_t kIPv4AddressValue = 8;

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

STUNBindingRequest BuildSTUNBindingRequest() {
  STUNBindingRequest r{};
  r.packet[0] = uint8_t(kBindingRequest >> 8);
  r.packet[1] = uint8_t(kBindingRequest);
  // Length 0: a binding request carries no attributes.
  r.packet[4] = uint8_t(kSTUNMagicCookie >> 24);
  r.packet[5] = uint8_t(kSTUNMagicCookie >> 16);
  r.packet[6] = uint8_t(kSTUNMagicCookie >> 8);
  r.packet[7] = uint8_t(kSTUNMagicCookie);
  base::RandomBytes(r.transactionID);
  std::memcpy(r.packet.data() + 8, r.transactionID.data(), r.transactionID.size());
  return r;
}

std::optional<STUNMapped> ParseSTUNMappedAddress(base::ByteView p, const STUNTransactionID& txid) {
  if (p.size() < kSTUNHeaderSize || p[0] != kBindingSuccess[0] || p[1] != kBindingSuccess[1])
    return std::nullopt;
  if (std::memcmp(p.data() + 8, txid.data(), txid.size()) != 0) return std::nullopt;
  // The header's length field is not trusted: the walk is bounded by the
  // datagram itself.
  std::optional<STUNMapped> mapped;
  size_t off = kSTUNHeaderSize;
  // off never passes p.size(), as both length checks below run before it moves, so this
  // subtraction cannot wrap.
  while (p.size() - off >= kAttrHeader) {
    uint16_t type = be16(&p[off]);
    size_t len = be16(&p[off + 2]);
    size_t value = off + kAttrHeader;
    if (len > p.size() - value) break;
    bool xored = type == kAttrXORMappedAddress;
    // Offset 1 of the value is the family; other families are passed over, not treated as errors.
    if ((xored || type == kAttrMappedAddress) && len >= kIPv4AddressValue && p[value + 1] == kFamilyIPv4) {
      uint16_t port = be16(&p[value + 2]);
      uint8_t a[4] = {p[value + 4], p[value + 5], p[value + 6], p[value + 7]};
      if (xored) {
        // XOR-MAPPED-ADDRESS hides the port under the cookie's top 16 bits: 0x3E82 on the wire ^
        // 0x2112 = 0x1F90, port 8080. The address uses all 32 bits, high byte first.
        port ^= uint16_t(kSTUNMagicCookie >> 16);
        for (int i = 0; i < 4; i++) a[i] ^= uint8_t(kSTUNMagicCookie >> (24 - 8 * i));
      }
      STUNMapped m{fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]), port};
      if (xored) return m;
      mapped = std::move(m);
    }
    // Values are padded to a multiple of 4 that len leaves out: a len of 5 occupies 8 bytes.
    size_t padded = (len + 3) & ~size_t(3);
    if (padded > p.size() - value) break;
    off = value + padded;
  }
  return mapped;
}

namespace {

// The built-in STUN servers, asked in this order.
constexpr const char* kBuiltinSTUNServers[] = {
    "stun.miwifi.com:3478",
    "stun.chat.bilibili.com:3478",
    "stun.cloudflare.com:3478",
    "stun.l.google.com:19302",
};
constexpr const char* kSTUNServersEnv = "TESSARO_STUN_SERVERS";

}  // namespace

std::vector<HostPort> ConfiguredSTUNServers() {
  std::vector<HostPort> out;
  const char* env = std::getenv(kSTUNServersEnv);
  if (env != nullptr && !base::TrimSpace(env).empty()) {
    for (const auto& part : base::Split(env, ",")) {
      auto hp = SplitHostPort(base::TrimSpace(part));
      if (hp && !hp->host.empty() && hp->port != 0) out.push_back(*hp);
    }
    return out;
  }
  for (const char* s : kBuiltinSTUNServers) {
    if (auto hp = SplitHostPort(s)) out.push_back(*hp);
  }
  return out;
}

}  // namespace tessaro::network
