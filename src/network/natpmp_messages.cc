/*
 * Encodes the two NAT-PMP requests and decodes their answers, with all multi-byte numbers in
 * network byte order. It does no I/O and keeps no state. The parser judges only the form of a
 * datagram; a refusal parses normally, and the caller has to look at resultCode.
 */
#include <fmt/format.h>

#include "network/natpmp.h"

namespace tessaro::network {

namespace {

constexpr uint8_t kNATPMPVersion = 0;
constexpr uint8_t kNATPMPResponseBit = 0x80;
constexpr size_t kNATPMPAddressAnswerSize = 12;
constexpr size_t kNATPMPMapAnswerSize = 16;

// Neither reader checks bounds; ParseNATPMPResponse tests the size before it calls them.
uint16_t natpmpGet16(base::ByteView b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }
uint32_t natpmpGet32(base::ByteView b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

}  // namespace

std::vector<uint8_t> BuildNATPMPPublicAddressRequest() { return {kNATPMPVersion, kNATPMPOpPublicAddress}; }

std::vector<uint8_t> BuildNATPMPMapRequest(uint16_t internalPort, uint16_t suggestedExternalPort,
                                           uint32_t lifetimeSeconds) {
  // The two zero bytes are the reserved field. Port 5000 (0x1388) goes out as 0x13 0x88, and a
  // lifetime of 3600 as 0x00 0x00 0x0E 0x10.
  return {kNATPMPVersion,
          kNATPMPOpMapUDP,
          0,
          0,
          uint8_t(internalPort >> 8),
          uint8_t(internalPort),
          uint8_t(suggestedExternalPort >> 8),
          uint8_t(suggestedExternalPort),
          uint8_t(lifetimeSeconds >> 24),
          uint8_t(lifetimeSeconds >> 16),
          uint8_t(lifetimeSeconds >> 8),
          uint8_t(lifetimeSeconds)};
}

std::optional<NATPMPResponse> ParseNATPMPResponse(base::ByteView d) {
  if (d.size() < kNATPMPAddressAnswerSize || d.size() > 1100) return std::nullopt;
  if (d[0] != kNATPMPVersion || (d[1] & kNATPMPResponseBit) == 0) return std::nullopt;
  NATPMPResponse r;
  // Answers carry the request's opcode plus the response bit, so 0x81 becomes 1, a UDP mapping.
  r.opcode = uint8_t(d[1] & ~kNATPMPResponseBit);
  r.resultCode = natpmpGet16(d, 2);
  r.epoch = natpmpGet32(d, 4);
  if (r.opcode == kNATPMPOpPublicAddress) {
    for (size_t i = 0; i < 4; i++) r.publicAddress[i] = d[8 + i];
    return r;
  }
  // The 12 bytes checked above cover only an address answer; the lifetime at offset 12 needs all
  // 16.
  if (r.opcode != kNATPMPOpMapUDP || d.size() < kNATPMPMapAnswerSize) return std::nullopt;
  r.internalPort = natpmpGet16(d, 8);
  r.mappedPort = natpmpGet16(d, 10);
  r.lifetime = natpmpGet32(d, 12);
  return r;
}

std::string NATPMPResultText(uint16_t code) {
  static constexpr const char* kNames[] = {"SUCCESS",         "UNSUPP_VERSION",   "NOT_AUTHORIZED",
                                           "NETWORK_FAILURE", "OUT_OF_RESOURCES", "UNSUPP_OPCODE"};
  // The names are indexed by code, 0 to 5; code 6 already takes the numeric text.
  if (code < std::size(kNames)) return kNames[code];
  return fmt::format("结果码 {}", code);
}

}  // namespace tessaro::network
