// STUN binding messages (RFC 5389) by which the relay learns the public IPv4
// address and port its socket is seen from. Pure functions; the request uses
// the cryptographic random source for its transaction ID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "network/address.h"

namespace tessaro::network {

inline constexpr size_t kSTUNHeaderSize = 20;
inline constexpr uint32_t kSTUNMagicCookie = 0x2112A442;

using STUNTransactionID = std::array<uint8_t, 12>;

// What one STUN probe concludes.
struct STUNResult {
  std::string IP;
  uint16_t Port = 0;
  bool Symmetric = false;  // different servers saw different mapped ports
};

struct STUNBindingRequest {
  std::array<uint8_t, kSTUNHeaderSize> packet;
  STUNTransactionID transactionID;
};
STUNBindingRequest BuildSTUNBindingRequest();

struct STUNMapped {
  std::string ip;  // dotted IPv4
  uint16_t port = 0;
};
// The mapped IPv4 address of a binding success response that carries `txid`:
// the first XOR-MAPPED-ADDRESS, else the last MAPPED-ADDRESS. Anything else,
// including malformed or foreign packets, gives nullopt.
std::optional<STUNMapped> ParseSTUNMappedAddress(base::ByteView packet, const STUNTransactionID& txid);

// The STUN servers to ask, in order: the "host:port" entries of
// TESSARO_STUN_SERVERS when it is set, else the built-in list.
std::vector<HostPort> ConfiguredSTUNServers();

}  // namespace tessaro::network
