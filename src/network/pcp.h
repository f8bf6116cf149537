// PCP (Port Control Protocol, RFC 6887) client for the MAP opcode over IPv4:
// builds the request, reads the gateway's answer and runs one exchange on UDP
// 5351 with retransmission. A MAP with lifetime 0 removes the mapping; the
// same nonce must be used for renewing and removing. ParsePCPMapResponse
// reads a datagram from the LAN and accepts any bytes. Calls hold no shared
// state and may run on any thread.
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

inline constexpr uint16_t kPCPPort = 5351;
inline constexpr uint8_t kPCPVersion = 2;
inline constexpr uint8_t kPCPOpcodeMap = 1;
inline constexpr size_t kPCPMapMessageSize = 60;  // common header 24 + MAP data 36
inline constexpr auto kPCPWait = std::chrono::milliseconds(2000);

using PCPNonce = std::array<uint8_t, 12>;

struct PCPMapRequest {
  std::array<uint8_t, 4> clientIPv4{};
  uint32_t lifetime = 0;
  PCPNonce nonce{};
  uint16_t internalPort = 0;
  uint16_t suggestedExternalPort = 0;  // 0: any
};

struct PCPMapResponse {
  uint8_t resultCode = 0;  // 0: success
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  PCPNonce nonce{};
  uint8_t protocol = 0;
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  std::string externalIP;  // IPv4 text for an IPv4-mapped address, else IPv6 text
};

std::vector<uint8_t> BuildPCPMapRequest(const PCPMapRequest& req);
// nullopt unless the datagram is a version-2 MAP response of at least 60 bytes.
std::optional<PCPMapResponse> ParsePCPMapResponse(base::ByteView datagram);
// The text of a result code ("NOT_AUTHORIZED", ...).
std::string PCPResultText(uint8_t code);

// One MAP exchange for UDP from internalClient (bound as the source, as the
// gateway checks it). nullopt with the reason in *problem on silence or refusal.
std::optional<GatewayMapping> MapWithPCP(const base::Context& ctx, const std::string& gatewayIPv4,
                                         const std::string& internalClient, int internalPort,
                                         int suggestedExternalPort, int lifetimeSeconds,
                                         const PCPNonce& nonce, std::string* problem,
                                         base::Duration wait = kPCPWait, uint16_t serverPort = kPCPPort);

}  // namespace tessaro::network
