// ChaCha20-Poly1305 (RFC 8439) and HKDF-SHA256 (RFC 5869) over OpenSSL EVP.
// An AEAD is keyed once and then shared: Seal and Open may run on any number
// of threads at once. Each call borrows an already keyed cipher context from
// a small lock-free pool owned by the AEAD, so the steady state neither locks
// nor allocates; the pool grows only while more threads work on one key than
// it has slots.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace tessaro::protocol {

class AEAD {
 public:
  static constexpr size_t KeySize = 32;
  static constexpr size_t NonceSize = 12;
  static constexpr size_t TagSize = 16;

  // Any key length but 32 is "chacha20poly1305: bad key length".
  static base::Result<std::shared_ptr<const AEAD>> New(base::ByteView key);

  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Encrypts `plaintext` into out[0, n) and writes the tag at out[n, n + 16).
  // `out` may start exactly at `plaintext` (in place); no other overlap.
  // False only when OpenSSL fails or the nonce is not 12 bytes.
  bool SealTo(uint8_t* out, base::ByteView nonce, base::ByteView aad, base::ByteView plaintext) const;
  // Verifies and decrypts ciphertext ‖ tag into out[0, n - 16). `out` may
  // start exactly at the ciphertext. False for a failed tag, input shorter
  // than a tag or a bad nonce; the bytes written to `out` are then wiped.
  bool OpenTo(uint8_t* out, base::ByteView nonce, base::ByteView aad, base::ByteView sealed) const;

  // Allocating forms for code off the datagram path. Seal's output is never
  // shorter than a tag, so an empty result means OpenSSL failed.
  base::Bytes Seal(base::ByteView nonce, base::ByteView aad, base::ByteView plaintext) const;
  // "chacha20poly1305: message authentication failed" when the tag does not verify.
  base::Result<base::Bytes> Open(base::ByteView nonce, base::ByteView aad, base::ByteView sealed) const;

 private:
  static constexpr int poolSlots = 16;
  struct Pool {
    std::atomic<EVP_CIPHER_CTX*> slots[poolSlots] = {};
  };

  AEAD() = default;
  EVP_CIPHER_CTX* acquire(bool encrypt) const;
  void release(bool encrypt, EVP_CIPHER_CTX* ctx) const;

  uint8_t key_[KeySize] = {};
  mutable Pool sealPool_;
  mutable Pool openPool_;
};

using AEADPtr = std::shared_ptr<const AEAD>;

// HKDF-SHA256 extract-and-expand into `out` (at most 255 × 32 bytes). An
// empty salt means the all-zero salt of the RFC.
base::Status HKDFSHA256(base::ByteView ikm, base::ByteView salt, base::ByteView info, std::span<uint8_t> out);

}  // namespace tessaro::protocol
