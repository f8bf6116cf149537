// Bodies of the stream (channel 1) and tunnel (channel 2) messages on a
// session's reliable channel. Shared by the relay and the phone side. All
// multi-byte integers are big-endian. Decoders are total: any bytes give a
// value or nullopt. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace tessaro::protocol {

// Subtypes of channels 1 (TCP) and 2 (UDP).
inline constexpr uint8_t kChannelControl = 0;
inline constexpr uint8_t kChannelTCP = 1;
inline constexpr uint8_t kChannelUDP = 2;
inline constexpr uint8_t kBridgeOpen = 1;
inline constexpr uint8_t kBridgeOpened = 2;
inline constexpr uint8_t kTCPData = 3;
inline constexpr uint8_t kTCPClose = 4;
inline constexpr uint8_t kUDPClose = 3;

// The texts of a refused open, which the phone shows as they are: a target
// or port outside the policy, or a session or relay at its ceiling.
inline constexpr const char* kTCPOpenRefusedText = "不允许连接的目标地址或端口";
inline constexpr const char* kUDPOpenRefusedText = "不允许连接的目标地址或 UDP 端口";

// The most TCP payload the relay puts into one data message, so that the
// message (2-byte ID + data) fits one 900-byte reliable frame.
inline constexpr size_t kTCPChunkSize = 896;

// Open request: ID (2), port (2), target IPv4 text (1 or more bytes).
struct BridgeOpen {
  uint16_t id = 0;
  uint16_t port = 0;
  std::string target;
};
std::optional<BridgeOpen> DecodeTCPOpen(base::ByteView body);
std::optional<BridgeOpen> DecodeUDPOpen(base::ByteView body);
inline std::optional<BridgeOpen> decodeBridgeOpen(base::ByteView body) { return DecodeTCPOpen(body); }
base::Bytes EncodeBridgeOpen(uint16_t id, uint16_t port, std::string_view target);

// Open result: ID (2), status (1: 1 open, 0 failed), error text on failure.
base::Bytes EncodeTCPOpened(uint16_t id, bool ok, std::string_view error);
base::Bytes EncodeUDPOpened(uint16_t id, bool ok, std::string_view error);
struct BridgeOpened {
  uint16_t id = 0;
  bool ok = false;
  std::string error;
};
std::optional<BridgeOpened> DecodeBridgeOpened(base::ByteView body);

// TCP data: ID (2), data.
base::Bytes EncodeTCPData(uint16_t id, base::ByteView data);
struct TCPData {
  uint16_t id = 0;
  base::ByteView data;
};
std::optional<TCPData> DecodeTCPData(base::ByteView body);

// Close notices: ID (2).
base::Bytes EncodeTCPClose(uint16_t id);
base::Bytes EncodeUDPClose(uint16_t id);
std::optional<uint16_t> DecodeTCPClose(base::ByteView body);
std::optional<uint16_t> DecodeUDPClose(base::ByteView body);

}  // namespace tessaro::protocol
