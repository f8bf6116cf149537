#include "protocol/bridge_codec.h"

namespace tessaro::protocol {

namespace {

constexpr size_t kIDSize = 2;
constexpr size_t kOpenHeaderSize = 4;

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void putU16(base::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

base::Bytes encodeOpened(uint16_t id, bool ok, std::string_view error) {
  base::Bytes out;
  out.reserve(kIDSize + 1 + (ok ? 0 : error.size()));
  putU16(out, id);
  out.push_back(ok ? 1 : 0);
  if (!ok) out.insert(out.end(), error.begin(), error.end());
  return out;
}

std::optional<uint16_t> decodeID(base::ByteView body) {
  if (body.size() < kIDSize) return std::nullopt;
  return readU16(body.data());
}

}  // namespace

std::optional<BridgeOpen> DecodeTCPOpen(base::ByteView body) {
  if (body.size() < kOpenHeaderSize + 1) return std::nullopt;
  BridgeOpen out;
  out.id = readU16(body.data());
  out.port = readU16(body.data() + 2);
  out.target.assign(reinterpret_cast<const char*>(body.data() + kOpenHeaderSize),
                    body.size() - kOpenHeaderSize);
  return out;
}

std::optional<BridgeOpen> DecodeUDPOpen(base::ByteView body) { return DecodeTCPOpen(body); }

base::Bytes EncodeBridgeOpen(uint16_t id, uint16_t port, std::string_view target) {
  base::Bytes out;
  putU16(out, id);
  putU16(out, port);
  out.insert(out.end(), target.begin(), target.end());
  return out;
}

base::Bytes EncodeTCPOpened(uint16_t id, bool ok, std::string_view error) {
  return encodeOpened(id, ok, error);
}
base::Bytes EncodeUDPOpened(uint16_t id, bool ok, std::string_view error) {
  return encodeOpened(id, ok, error);
}

std::optional<BridgeOpened> DecodeBridgeOpened(base::ByteView body) {
  if (body.size() < kIDSize + 1) return std::nullopt;
  BridgeOpened out;
  out.id = readU16(body.data());
  out.ok = body[2] == 1;
  out.error.assign(reinterpret_cast<const char*>(body.data() + 3), body.size() - 3);
  return out;
}

base::Bytes EncodeTCPData(uint16_t id, base::ByteView data) {
  base::Bytes out;
  out.reserve(kIDSize + data.size());
  putU16(out, id);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<TCPData> DecodeTCPData(base::ByteView body) {
  if (body.size() < kIDSize) return std::nullopt;
  return TCPData{readU16(body.data()), body.subspan(kIDSize)};
}

base::Bytes EncodeTCPClose(uint16_t id) {
  base::Bytes out;
  putU16(out, id);
  return out;
}
base::Bytes EncodeUDPClose(uint16_t id) { return EncodeTCPClose(id); }
std::optional<uint16_t> DecodeTCPClose(base::ByteView body) { return decodeID(body); }
std::optional<uint16_t> DecodeUDPClose(base::ByteView body) { return decodeID(body); }

}  // namespace tessaro::protocol
