// NAT-PMP (RFC 6886) client: asks a gateway on UDP 5351 for its public IPv4
// address and for a UDP port mapping, renews it by asking again and removes
// it with a lifetime of 0. For routers without UPnP IGD. On Linux it runs on
// Debian's libnatpmp; the Windows build, which has no libnatpmp, speaks the
// protocol itself with the messages below (read from the LAN: the parser
// accepts any bytes). Every call opens its own socket, so calls hold no
// shared state and may run on any thread; each ends within its wait limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "network/port_mappings.h"

namespace tessaro::network {

// How long one NAT-PMP exchange waits for the gateway at most.
inline constexpr auto kNATPMPWait = std::chrono::milliseconds(2000);

inline constexpr uint16_t kNATPMPPort = 5351;
inline constexpr uint8_t kNATPMPOpPublicAddress = 0;
inline constexpr uint8_t kNATPMPOpMapUDP = 1;

// The two requests: 2 bytes, and 12 bytes for a UDP mapping.
std::vector<uint8_t> BuildNATPMPPublicAddressRequest();
std::vector<uint8_t> BuildNATPMPMapRequest(uint16_t internalPort, uint16_t suggestedExternalPort,
                                           uint32_t lifetimeSeconds);

struct NATPMPResponse {
  uint8_t opcode = 0;       // the request's opcode (the response bit removed)
  uint16_t resultCode = 0;  // 0: success
  uint32_t epoch = 0;
  std::array<uint8_t, 4> publicAddress{};  // public-address answers
  uint16_t internalPort = 0;               // mapping answers
  uint16_t mappedPort = 0;
  uint32_t lifetime = 0;
};
// nullopt unless the datagram is a version-0 answer to one of the two
// requests, long enough for its opcode (12 and 16 bytes).
std::optional<NATPMPResponse> ParseNATPMPResponse(base::ByteView datagram);
// The text of a result code ("NOT_AUTHORIZED", ...).
std::string NATPMPResultText(uint16_t code);

// Maps UDP internalPort (asking for the same external port) with the given
// lifetime; lifetime 0 removes the mapping. nullopt with the reason in
// *problem when the gateway does not answer or refuses.
std::optional<GatewayMapping> MapWithNATPMP(const base::Context& ctx, const std::string& gatewayIPv4,
                                            const std::string& internalClient, int internalPort,
                                            int externalPort, int lifetimeSeconds, std::string* problem,
                                            base::Duration wait = kNATPMPWait);

}  // namespace tessaro::network
