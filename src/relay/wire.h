// The relay's thin layer over the protocol package's sealing: every sealed
// datagram the relay opens or builds goes through these two calls, each into
// a buffer the caller reuses.
#pragma once

#include <cstdint>
#include <optional>

#include "base/encoding.h"
#include "protocol/packet_buffer.h"
#include "protocol/seal.h"

namespace tessaro::relay {

struct openedPacket {
  uint8_t type = 0;
  uint64_t sessionID = 0;
  uint64_t nonce = 0;
  base::ByteView body;  // points into the caller's plaintext buffer
};

// Opens a sealed datagram into `plain`; nullopt for anything that does not
// authenticate.
std::optional<openedPacket> openPacket(base::ByteView packet, const protocol::AEAD& aead, base::Bytes& plain);

// Seals `body` as one datagram into `out`; nullopt when sealing fails.
std::optional<base::ByteView> sealPacket(base::Bytes& out, uint8_t type, uint64_t sessionID, uint64_t nonce,
                                         base::ByteView body, const protocol::AEAD& aead);

// Seals one media frame (sequence, flags, payload) into `out`, building the
// body in `scratch`.
std::optional<base::ByteView> sealMedia(base::Bytes& out, base::Bytes& scratch, uint64_t sessionID,
                                        uint64_t nonce, uint16_t seq, uint8_t flags, base::ByteView payload,
                                        const protocol::AEAD& aead);

// Seals one media frame whose payload is a shared buffer straight into
// `out`: sequence and flags go into the buffer's headroom, so header and
// payload are sealed as one piece without being copied. Only the task that
// seals may call it for a given buffer. The datagram's length, or nullopt.
std::optional<size_t> sealMediaTo(std::span<uint8_t> out, uint64_t sessionID, uint64_t nonce, uint16_t seq,
                                  uint8_t flags, protocol::PacketBuffer& payload, const protocol::AEAD& aead);

}  // namespace tessaro::relay
