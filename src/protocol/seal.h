// Sealed datagrams: an 18-byte clear header (version, type, session ID, nonce
// counter) followed by the ChaCha20-Poly1305 ciphertext of the body and its
// tag, the header being the additional data. Also the session-key derivation,
// the random helpers for nonce counters and session IDs, and the two windows
// that refuse replayed session packets and duplicated uplink media.
//
// Sealing and opening are pure and thread-safe (the AEAD may be shared); the
// windows are plain values that their owner guards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "protocol/crypto.h"

namespace tessaro::protocol {

inline constexpr uint8_t PacketVersion = 1;
inline constexpr size_t HeaderSize = 18;
inline constexpr size_t SealOverhead = HeaderSize + AEAD::TagSize;  // 34
inline constexpr size_t SessionKeySize = 32;

// Shared with the phone: both sides must build the same nonces and keys.
inline constexpr std::string_view AEADNoncePrefix = "TSR1";
inline constexpr std::string_view SessionKeyInfo = "tessaro-sess";

// Bit 63 of a nonce counter names the sender: set on everything the relay
// seals, clear on the phone's session packets, so one key never sees the
// same nonce from both directions.
inline constexpr uint64_t RelayNonceBit = uint64_t{1} << 63;
// Where a session's relay-side counter starts.
inline constexpr uint64_t FirstSessionServerNonce = RelayNonceBit + 1;

// HKDF-SHA256 of the pairing secret with salt clientNonce ‖ serverNonce and
// the session label; 32 bytes. "empty psk" for an empty secret.
base::Result<base::Bytes> DeriveSessionKey(base::ByteView psk, base::ByteView clientNonce,
                                           base::ByteView serverNonce);

// A random non-zero 63-bit counter, with bit 63 set for the relay side.
uint64_t RandomNonceCounter(bool relaySide);
// A random 64-bit value other than 0.
uint64_t RandomNonZeroUint64();

struct PacketHeader {
  uint8_t Type = 0;
  uint64_t SessionID = 0;
  uint64_t Nonce = 0;
};

// The header check done before any key is chosen: at least 34 bytes,
// version 1 and a valid type. Never touches an AEAD.
std::optional<PacketHeader> ParseHeader(base::ByteView packet);

// Seals header ‖ ciphertext ‖ tag into `dst`, which afterwards holds exactly
// the packet. Its storage is reused when its capacity is at least
// body + 34 bytes; otherwise exactly that much is allocated. `body` may be
// the bytes at dst.data() + 18 (the caller built the body in place); any
// other overlap with `dst` is handled by a private copy. "nil aead" without
// an AEAD.
base::Status SealWithAEADInto(base::Bytes& dst, uint8_t type, uint64_t sessionID, uint64_t nonce,
                              base::ByteView body, const AEAD* aead);

// Seals header ‖ ciphertext ‖ tag into out[0, body + 34), which must have
// room for it and must not overlap `body`. The packet's length, or nullopt
// when the room is short, the AEAD is missing or the cipher fails.
std::optional<size_t> SealWithAEADTo(std::span<uint8_t> out, uint8_t type, uint64_t sessionID, uint64_t nonce,
                                     base::ByteView body, const AEAD* aead);
// Builds the media body (sequence, flags, payload) in `scratch`, reused when
// its capacity is at least payload + 3 bytes, and seals it as a media frame.
base::Status SealMediaWithAEADInto(base::Bytes& dst, base::Bytes& scratch, uint64_t sessionID, uint64_t nonce,
                                   uint16_t mediaSeq, uint8_t flags, base::ByteView payload,
                                   const AEAD* aead);

struct OpenedPacket {
  uint8_t Type = 0;
  uint64_t SessionID = 0;
  uint64_t Nonce = 0;
  base::ByteView Body;  // points into the buffer named by the call
};

// Checks the header, then verifies and decrypts into `bodyBuf` (resized;
// reused without allocation when large enough). nullopt for any bad packet,
// without saying why; `bodyBuf` is then empty and nothing of the packet is
// returned.
std::optional<OpenedPacket> OpenWithAEAD(base::ByteView packet, const AEAD* aead, base::Bytes& bodyBuf);
// The same, decrypting in place: Body views packet[18, size - 16). After a
// failed tag check those bytes are wiped.
std::optional<OpenedPacket> OpenWithAEADInPlace(std::span<uint8_t> packet, const AEAD* aead);

// Refuses replayed and too old session packets from the phone: a 256-packet
// window behind the highest accepted sequence (the counter without bit 63).
class ReplayWindow {
 public:
  // True when the packet is fresh; records it. `expectTopBit` is the bit 63
  // the sender must use (false for the phone).
  bool Accept(uint64_t nonce, bool expectTopBit);

 private:
  bool initialized_ = false;
  uint64_t highestSeq_ = 0;
  uint64_t words_[4] = {};  // bit k marks highestSeq_ - k as seen
};

// Drops uplink media frames already seen: a 256-sequence window over the
// wrapping 16-bit media sequence.
class UplinkDedupWindow {
 public:
  bool Accept(uint16_t seq);
  void Reset();

 private:
  bool initialized_ = false;
  uint16_t highestSeq_ = 0;
  uint64_t words_[4] = {};
};

}  // namespace tessaro::protocol
