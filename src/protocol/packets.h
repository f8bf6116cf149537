// Datagram types and the plaintext bodies carried inside sealed packets:
// handshake (probe, pong, hello, hello-ack, punch), media frames, NACKs, link
// feedback, tunnel data, ping and path-MTU probes, plus the capability bits.
// Every decoder is total: any byte string yields a value or nullopt, and the
// returned views point into the caller's body. All functions are pure and
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "protocol/status.h"

namespace tessaro::protocol {

// Packet types (the second header byte).
inline constexpr uint8_t TypeProbe = 0x01;
inline constexpr uint8_t TypePong = 0x02;
inline constexpr uint8_t TypeHello = 0x03;
inline constexpr uint8_t TypeHelloAck = 0x04;
inline constexpr uint8_t TypePunch = 0x05;
inline constexpr uint8_t TypeReserved = 0x06;
inline constexpr uint8_t TypeReliable = 0x10;
inline constexpr uint8_t TypeReliableAck = 0x11;
inline constexpr uint8_t TypeMedia = 0x20;
inline constexpr uint8_t TypeMediaNack = 0x21;
inline constexpr uint8_t TypeFECParity = 0x22;
inline constexpr uint8_t TypeLinkFeedback = 0x23;
inline constexpr uint8_t TypeRSFECParity = 0x24;
inline constexpr uint8_t TypeTunnelData = 0x25;
inline constexpr uint8_t TypePing = 0x30;
inline constexpr uint8_t TypeDisconnect = 0x31;
inline constexpr uint8_t TypeMTUProbe = 0x32;
inline constexpr uint8_t TypeMTUProbeReply = 0x33;

// True for the types a sealed header may carry; every other byte makes the
// packet invalid before any decryption is attempted.
constexpr bool IsValidPacketType(uint8_t t) {
  return (t >= TypeProbe && t <= TypeReserved) || t == TypeReliable || t == TypeReliableAck ||
         (t >= TypeMedia && t <= TypeTunnelData) || (t >= TypePing && t <= TypeMTUProbeReply);
}
// Handshake types are sealed with the pairing secret, the rest with the session key.
constexpr bool IsHandshakeType(uint8_t t) { return t >= TypeProbe && t <= TypeReserved; }

// Capability bits offered in the hello and agreed in the hello-ack.
inline constexpr uint16_t CapXORFEC = 0x01;
inline constexpr uint16_t CapReserved02 = 0x02;
inline constexpr uint16_t CapPacing = 0x04;
inline constexpr uint16_t CapRSFEC = 0x08;  // wins over CapXORFEC when both are agreed
inline constexpr uint16_t CapPingUptime = 0x10;
inline constexpr uint16_t CapReserved20 = 0x20;
inline constexpr uint16_t CapReserved40 = 0x40;
inline constexpr uint16_t RelayCapabilities = 0x7F;
inline constexpr uint16_t RelayCapabilitiesLowMemory = 0x77;  // no Reed-Solomon

// The agreed set: what both sides support, low eight bits only.
constexpr uint16_t AgreeCapabilities(uint16_t offered, uint16_t relaySet) {
  return static_cast<uint16_t>(offered & relaySet & 0xFF);
}

// Media frame flags.
inline constexpr uint8_t MediaFlagRetransmit = 0x01;  // relay → phone: answer to a NACK
inline constexpr uint8_t MediaFlagDedup = 0x02;       // phone → relay: drop if already seen

inline constexpr size_t ProbeBodyMin = 24;
inline constexpr size_t ProbeTokenSize = 8;
inline constexpr size_t NonceSize16 = 16;  // probe nonce, client nonce, server nonce
inline constexpr size_t HelloBodyMin = 20;
inline constexpr size_t MediaHeaderSize = 3;
inline constexpr size_t MaxNackEntries = 48;
inline constexpr size_t LinkFeedbackMin = 10;
inline constexpr size_t LinkFeedbackFull = 16;
inline constexpr size_t TunnelHeaderSize = 2;
inline constexpr size_t MTUProbeHeaderSize = 6;
inline constexpr size_t PingEchoMax = 16;
inline constexpr size_t PingUptimeEcho = 12;
inline constexpr uint16_t MaxAgreedDatagramSize = 1200;

// Big-endian helpers for fixed-width fields; the caller guarantees the bounds.
inline uint16_t ReadU16BE(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t ReadU32BE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t ReadU64BE(const uint8_t* p) { return (uint64_t{ReadU32BE(p)} << 32) | ReadU32BE(p + 4); }
inline void WriteU16BE(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteU32BE(uint8_t* p, uint32_t v) {
  WriteU16BE(p, static_cast<uint16_t>(v >> 16));
  WriteU16BE(p + 2, static_cast<uint16_t>(v));
}
inline void WriteU64BE(uint8_t* p, uint64_t v) {
  WriteU32BE(p, static_cast<uint32_t>(v >> 32));
  WriteU32BE(p + 4, static_cast<uint32_t>(v));
}

// The phone's periodic link report. Fields a short report does not carry are 0.
struct LinkFeedback {
  uint16_t LossRate = 0;
  uint16_t FECRecovered = 0;
  uint16_t LossEvents = 0;
  uint16_t BurstLength = 0;
  uint16_t RTT = 0;
  uint16_t OWD = 0;
  uint32_t ReceiveKbps = 0;  // kilobits per second; 0 = not reported

  bool operator==(const LinkFeedback&) const = default;
};

// Bodies shorter than 10 bytes are ignored; OWD and ReceiveKbps are read only
// from bodies of 16 bytes or more.
std::optional<LinkFeedback> DecodeLinkFeedback(base::ByteView body);
// The full 16-byte form.
base::Bytes EncodeLinkFeedback(const LinkFeedback& fb);

// Probe (phone → relay): token and nonce, echoed in the pong.
struct Probe {
  base::ByteView Token;  // 8 bytes
  base::ByteView Nonce;  // 16 bytes
};
std::optional<Probe> DecodeProbe(base::ByteView body);
base::Bytes EncodeProbe(base::ByteView token, base::ByteView nonce);

// Pong (relay → phone). Token and nonce are written as 8 and 16 bytes (cut or
// zero-filled when the caller passes other lengths).
base::Bytes EncodePong(base::ByteView probeToken, base::ByteView probeNonce, const Status& status);
struct Pong {
  base::ByteView Token;
  base::ByteView Nonce;
  std::string_view StatusJSON;
};
std::optional<Pong> DecodePong(base::ByteView body);

// Hello (phone → relay).
struct Hello {
  base::ByteView ClientNonce;  // 16 bytes
  uint16_t ProposedSize = 0;
  std::string_view Name;
  uint16_t Capabilities = 0;
};
// Fails when the body is shorter than 20 bytes or than 20 + the name length.
std::optional<Hello> DecodeHello(base::ByteView body);
// capabilities 0 writes no trailer.
base::Bytes EncodeHello(base::ByteView clientNonce, uint16_t proposedSize, std::string_view name,
                        uint16_t capabilities);
// Reads the "V2" trailer at the start of `rest`; 0 when absent or too short.
uint16_t ParseCapabilitiesTrailer(base::ByteView rest);

// The proposal when it lies in 1..1200, otherwise 1200.
constexpr uint16_t AgreedDatagramSize(uint16_t proposed) {
  return proposed >= 1 && proposed <= MaxAgreedDatagramSize ? proposed : MaxAgreedDatagramSize;
}

// Hello-ack (relay → phone); the trailer is written only for non-zero bits.
base::Bytes EncodeHelloAckWithCaps(uint64_t sessionID, base::ByteView serverNonce, uint16_t agreedSize,
                                   const Status& status, uint16_t agreedCaps);
struct HelloAck {
  uint64_t SessionID = 0;
  base::ByteView ServerNonce;  // 16 bytes
  uint16_t AgreedSize = 0;
  std::string_view StatusJSON;
  uint16_t Capabilities = 0;
};
std::optional<HelloAck> DecodeHelloAck(base::ByteView body);

// Punch (relay → phone): builds a Status from the arguments.
base::Bytes EncodePunch(std::string_view knockID, std::string_view name, uint16_t port,
                        std::string_view lanIPv4, const std::vector<std::string>& globalIPv6s,
                        std::string_view externalIPv4, const std::vector<base::Json>& hosts,
                        std::string_view relayVersion, uint16_t capabilities,
                        const std::optional<HealthDigest>& health);
struct Punch {
  std::string_view KnockID;
  std::string_view StatusJSON;
};
std::optional<Punch> DecodePunch(base::ByteView body);

// Media frame: sequence, flags, payload. Frames under 3 bytes are ignored.
struct MediaFrame {
  uint16_t Seq = 0;
  uint8_t Flags = 0;
  base::ByteView Payload;
};
std::optional<MediaFrame> DecodeMediaFrame(base::ByteView body);
// Writes the 3-byte media header followed by the payload into `out` (resized).
void EncodeMediaFrameInto(base::Bytes& out, uint16_t seq, uint8_t flags, base::ByteView payload);

// Media NACK: at most 48 sequences. An empty list, or a body shorter than
// the (capped) count needs, is nullopt.
std::optional<std::vector<uint16_t>> DecodeMediaNack(base::ByteView body);
// Writes at most 48 sequences.
base::Bytes EncodeMediaNack(const std::vector<uint16_t>& seqs);

// Tunnel data: tunnel ID and one UDP datagram.
struct TunnelData {
  uint16_t TunnelID = 0;
  base::ByteView Payload;
};
std::optional<TunnelData> DecodeTunnelData(base::ByteView body);
base::Bytes EncodeTunnelData(uint16_t tunnelID, base::ByteView payload);

// Ping: the body is free-form, so decoding always succeeds and returns the
// bytes the reply may echo (the first 16 at most).
base::ByteView DecodePing(base::ByteView body);
// The ping reply: the first 16 bytes of the ping; with the uptime capability
// and a ping of 12 bytes or more, its first 12 bytes and the relay's uptime in
// milliseconds (wrapping; 0 if not positive).
base::Bytes EncodePingReply(base::ByteView ping, uint16_t agreedCaps, int64_t uptimeMillis);

// Path-MTU probe: probe ID and stated size, the rest padding.
struct MTUProbe {
  uint32_t ProbeID = 0;
  uint16_t ProbeSize = 0;
  size_t BodyLength = 0;  // the reply has this length
};
std::optional<MTUProbe> DecodeMTUProbe(base::ByteView body);
// A body of `bodyLength` bytes (at least 6): ID, size, then zeros. Used for the
// relay's reply (bodyLength = the probe's) and the phone's probe.
base::Bytes EncodeMTUProbe(uint32_t probeID, uint16_t probeSize, size_t bodyLength);

}  // namespace tessaro::protocol
