/*
 * Seals and opens relay datagrams by handing the work to the protocol package and turning a
 * failure into nullopt. The functions keep no state: the caller supplies the AEAD, the nonce and
 * the buffers. A view they return lies in the caller's buffer, so it must be used before that
 * buffer is filled again.
 */
#include "relay/wire.h"

#include "protocol/packets.h"

namespace tessaro::relay {

std::optional<openedPacket> openPacket(base::ByteView packet, const protocol::AEAD& aead,
                                       base::Bytes& plain) {
  auto opened = protocol::OpenWithAEAD(packet, &aead, plain);
  if (!opened) return std::nullopt;
  return openedPacket{opened->Type, opened->SessionID, opened->Nonce, opened->Body};
}

std::optional<base::ByteView> sealPacket(base::Bytes& out, uint8_t type, uint64_t sessionID, uint64_t nonce,
                                         base::ByteView body, const protocol::AEAD& aead) {
  if (!protocol::SealWithAEADInto(out, type, sessionID, nonce, body, &aead)) return std::nullopt;
  return base::ByteView(out.data(), out.size());
}

std::optional<base::ByteView> sealMedia(base::Bytes& out, base::Bytes& scratch, uint64_t sessionID,
                                        uint64_t nonce, uint16_t seq, uint8_t flags, base::ByteView payload,
                                        const protocol::AEAD& aead) {
  if (!protocol::SealMediaWithAEADInto(out, scratch, sessionID, nonce, seq, flags, payload, &aead)) {
    return std::nullopt;
  }
  return base::ByteView(out.data(), out.size());
}

std::optional<size_t> sealMediaTo(std::span<uint8_t> out, uint64_t sessionID, uint64_t nonce, uint16_t seq,
                                  uint8_t flags, protocol::PacketBuffer& payload,
                                  const protocol::AEAD& aead) {
  static_assert(protocol::MediaHeaderSize <= protocol::kPacketHeadroom, "media header fits the headroom");
  // The header bytes are written directly in front of the payload, so both form one contiguous
  // plaintext. Each call overwrites the header of the call before, which is why two calls on one
  // buffer must not overlap.
  uint8_t* head = payload.headroom(protocol::MediaHeaderSize);
  // The sequence goes high byte first: 0x1234 becomes 0x12, 0x34.
  head[0] = static_cast<uint8_t>(seq >> 8);
  head[1] = static_cast<uint8_t>(seq);
  head[2] = flags;
  return protocol::SealWithAEADTo(out, protocol::TypeMedia, sessionID, nonce,
                                  base::ByteView(head, payload.size() + protocol::MediaHeaderSize), &aead);
}

}  // namespace tessaro::relay
