/*
 * Seals bodies into datagrams, opens and checks them, derives the session key, and filters
 * repeated sequences. Sealing writes the header first, builds the AEAD nonce from the counter
 * bytes in it and passes the header as additional data; opening rebuilds the same nonce and
 * returns a packet once the tag check has passed. The open functions do not consult the windows,
 * so the caller runs Accept itself. For session packets that belongs after a successful open,
 * because an unverified counter could push the window past genuine ones.
 */
#include "protocol/seal.h"

#include <openssl/crypto.h>

#include <cstring>

#include "protocol/packets.h"

namespace tessaro::protocol {
namespace {

constexpr uint64_t sequenceMask = ~RelayNonceBit;
constexpr unsigned windowBits = 256;

// The 12-byte AEAD nonce: the fixed prefix, then the counter exactly as the
// header carries it.
void buildNonce(uint8_t nonce[AEAD::NonceSize], const uint8_t* counterBytes) {
  std::memcpy(nonce, AEADNoncePrefix.data(), AEADNoncePrefix.size());
  std::memcpy(nonce + AEADNoncePrefix.size(), counterBytes, 8);
}

uint64_t randomUint64() {
  uint8_t b[8];
  base::RandomBytes(b);
  return ReadU64BE(b);
}

// Moves every bit of the 256-bit window up by `d` positions (towards older
// sequences); shifts of 256 or more clear it.
void shiftWindow(uint64_t words[4], uint64_t d) {
  if (d >= windowBits) {
    words[0] = words[1] = words[2] = words[3] = 0;
    return;
  }
  unsigned wordShift = static_cast<unsigned>(d / 64);
  unsigned bitShift = static_cast<unsigned>(d % 64);
  // High words go first, since each is built from words at or below it that are still unshifted.
  // For d = 70, words[3] becomes words[2] << 6 joined with words[1] >> 58.
  for (int i = 3; i >= 0; --i) {
    int from = i - static_cast<int>(wordShift);
    uint64_t v = 0;
    if (from >= 0) {
      v = words[from] << bitShift;
      // With bitShift 0 the right shift would be by 64, which is undefined for a 64-bit value.
      if (bitShift != 0 && from >= 1) v |= words[from - 1] >> (64 - bitShift);
    }
    words[i] = v;
  }
}

bool testBit(const uint64_t words[4], unsigned k) { return (words[k / 64] >> (k % 64)) & 1; }
void setBit(uint64_t words[4], unsigned k) { words[k / 64] |= uint64_t{1} << (k % 64); }

void writeHeader(uint8_t* p, uint8_t type, uint64_t sessionID, uint64_t nonce) {
  p[0] = PacketVersion;
  p[1] = type;
  WriteU64BE(p + 2, sessionID);
  WriteU64BE(p + 10, nonce);
}

bool overlaps(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  if (an == 0 || bn == 0) return false;
  auto ua = reinterpret_cast<uintptr_t>(a);
  auto ub = reinterpret_cast<uintptr_t>(b);
  return ua < ub + bn && ub < ua + an;
}

}  // namespace

base::Result<base::Bytes> DeriveSessionKey(base::ByteView psk, base::ByteView clientNonce,
                                           base::ByteView serverNonce) {
  if (psk.empty()) return base::Err("empty psk");
  base::Bytes salt;
  // The order matters: with the two nonces swapped the key differs, and the peer could not open
  // the packets.
  salt.reserve(clientNonce.size() + serverNonce.size());
  salt.insert(salt.end(), clientNonce.begin(), clientNonce.end());
  salt.insert(salt.end(), serverNonce.begin(), serverNonce.end());
  base::Bytes key(SessionKeySize);
  if (auto st = HKDFSHA256(psk, salt, base::AsBytes(SessionKeyInfo), key); !st) return base::Err(st.error());
  return key;
}

uint64_t RandomNonceCounter(bool relaySide) {
  uint64_t v = randomUint64() & sequenceMask;
  // ReplayWindow refuses sequence 0, so a zero draw becomes 1; on the relay side that yields
  // RelayNonceBit + 1.
  if (v == 0) v = 1;
  return relaySide ? v | RelayNonceBit : v;
}

uint64_t RandomNonZeroUint64() {
  for (;;) {
    if (uint64_t v = randomUint64(); v != 0) return v;
  }
}

std::optional<PacketHeader> ParseHeader(base::ByteView packet) {
  // The length test comes first so the reads stay in bounds. The returned fields are
  // unauthenticated until the packet is opened.
  if (packet.size() < SealOverhead || packet[0] != PacketVersion || !IsValidPacketType(packet[1])) {
    return std::nullopt;
  }
  return PacketHeader{packet[1], ReadU64BE(packet.data() + 2), ReadU64BE(packet.data() + 10)};
}

base::Status SealWithAEADInto(base::Bytes& dst, uint8_t type, uint64_t sessionID, uint64_t nonce,
                              base::ByteView body, const AEAD* aead) {
  if (aead == nullptr) return base::Err("nil aead");
  const size_t total = body.size() + SealOverhead;
  // A 100-byte body at dst.data() + 18 needs capacity 134; with less, dst must be reallocated and
  // the body could not stay in place.
  const bool inPlace = !body.empty() && dst.capacity() >= total && body.data() == dst.data() + HeaderSize;
  base::Bytes staged;
  // Compared with the capacity, not the size, because the packet may grow into the unused part.
  // staged is declared outside the branch since body views it until the cipher has run.
  if (!inPlace && overlaps(body.data(), body.size(), dst.data(), dst.capacity())) {
    staged.assign(body.begin(), body.end());
    body = staged;
  }
  if (dst.capacity() < total) {
    base::Bytes fresh;
    fresh.reserve(total);
    dst.swap(fresh);
  }
  // resize keeps the bytes an in-place body already occupies.
  dst.resize(total);
  uint8_t* p = dst.data();
  writeHeader(p, type, sessionID, nonce);
  uint8_t iv[AEAD::NonceSize];
  buildNonce(iv, p + 10);
  base::ByteView plaintext = inPlace ? base::ByteView(p + HeaderSize, body.size()) : body;
  if (!aead->SealTo(p + HeaderSize, iv, base::ByteView(p, HeaderSize), plaintext)) {
    dst.clear();
    return base::Err("seal: cipher failure");
  }
  return base::Ok();
}

std::optional<size_t> SealWithAEADTo(std::span<uint8_t> out, uint8_t type, uint64_t sessionID, uint64_t nonce,
                                     base::ByteView body, const AEAD* aead) {
  const size_t total = body.size() + SealOverhead;
  if (aead == nullptr || out.size() < total) return std::nullopt;
  uint8_t* p = out.data();
  // Written before the cipher runs, so a cipher failure leaves header bytes in out although
  // nullopt is returned.
  writeHeader(p, type, sessionID, nonce);
  uint8_t iv[AEAD::NonceSize];
  buildNonce(iv, p + 10);
  if (!aead->SealTo(p + HeaderSize, iv, base::ByteView(p, HeaderSize), body)) return std::nullopt;
  return total;
}

base::Status SealMediaWithAEADInto(base::Bytes& dst, base::Bytes& scratch, uint64_t sessionID, uint64_t nonce,
                                   uint16_t mediaSeq, uint8_t flags, base::ByteView payload,
                                   const AEAD* aead) {
  if (aead == nullptr) return base::Err("nil aead");
  const size_t bodySize = payload.size() + MediaHeaderSize;
  // payload must not point into scratch, whose old storage may be freed here and whose contents
  // are then overwritten.
  if (scratch.capacity() < bodySize) {
    base::Bytes fresh;
    fresh.reserve(bodySize);
    scratch.swap(fresh);
  }
  EncodeMediaFrameInto(scratch, mediaSeq, flags, payload);
  return SealWithAEADInto(dst, TypeMedia, sessionID, nonce, scratch, aead);
}

std::optional<OpenedPacket> OpenWithAEAD(base::ByteView packet, const AEAD* aead, base::Bytes& bodyBuf) {
  bodyBuf.clear();
  if (aead == nullptr) return std::nullopt;
  auto h = ParseHeader(packet);
  if (!h) return std::nullopt;
  // ParseHeader has ensured at least 34 bytes, so this cannot wrap.
  const size_t n = packet.size() - SealOverhead;
  bodyBuf.resize(n);
  uint8_t iv[AEAD::NonceSize];
  buildNonce(iv, packet.data() + 10);
  if (!aead->OpenTo(bodyBuf.data(), iv, packet.first(HeaderSize), packet.subspan(HeaderSize))) {
    bodyBuf.clear();
    return std::nullopt;
  }
  return OpenedPacket{h->Type, h->SessionID, h->Nonce, bodyBuf};
}

std::optional<OpenedPacket> OpenWithAEADInPlace(std::span<uint8_t> packet, const AEAD* aead) {
  if (aead == nullptr) return std::nullopt;
  auto h = ParseHeader(packet);
  if (!h) return std::nullopt;
  const size_t n = packet.size() - SealOverhead;
  uint8_t iv[AEAD::NonceSize];
  buildNonce(iv, packet.data() + 10);
  // Plaintext replaces the ciphertext, so the same buffer cannot be opened again; a 134-byte
  // packet leaves 100 body bytes at offset 18.
  if (!aead->OpenTo(packet.data() + HeaderSize, iv, packet.first(HeaderSize), packet.subspan(HeaderSize))) {
    return std::nullopt;
  }
  return OpenedPacket{h->Type, h->SessionID, h->Nonce, base::ByteView(packet.data() + HeaderSize, n)};
}

bool ReplayWindow::Accept(uint64_t nonce, bool expectTopBit) {
  if (((nonce & RelayNonceBit) != 0) != expectTopBit) return false;
  const uint64_t s = nonce & sequenceMask;
  if (s == 0) return false;
  if (!initialized_) {
    // The first sequence anchors the window. After 1000, sequence 745 still fits at distance 255,
    // while 744 is too old.
    initialized_ = true;
    highestSeq_ = s;
    words_[0] = 1;
    words_[1] = words_[2] = words_[3] = 0;
    return true;
  }
  if (s > highestSeq_) {
    // Going from 1000 to 1003 moves the mark of 1000 to bit 3, then bit 0 marks 1003.
    shiftWindow(words_, s - highestSeq_);
    setBit(words_, 0);
    highestSeq_ = s;
    return true;
  }
  const uint64_t d = highestSeq_ - s;
  if (d >= windowBits || testBit(words_, static_cast<unsigned>(d))) return false;
  setBit(words_, static_cast<unsigned>(d));
  return true;
}

bool UplinkDedupWindow::Accept(uint16_t seq) {
  if (!initialized_) {
    initialized_ = true;
    highestSeq_ = seq;
    words_[0] = 1;
    words_[1] = words_[2] = words_[3] = 0;
    return true;
  }
  // The signed 16-bit difference follows the wrap: from 65535, sequence 2 gives 3 and counts as
  // newer.
  const auto d = static_cast<int16_t>(static_cast<uint16_t>(seq - highestSeq_));
  if (d > 0) {
    shiftWindow(words_, static_cast<uint64_t>(d));
    setBit(words_, 0);
    highestSeq_ = seq;
    return true;
  }
  // Exactly half the sequence space behind is ambiguous and counts as too old.
  const unsigned back = static_cast<uint16_t>(highestSeq_ - seq);
  // A back of 0 is the newest frame again, whose bit is already set, so it is refused.
  if (back >= windowBits || testBit(words_, back)) return false;
  setBit(words_, back);
  return true;
}

// The next frame is then accepted whatever its number and anchors a new window.
void UplinkDedupWindow::Reset() { *this = UplinkDedupWindow(); }

}  // namespace tessaro::protocol
