/*
 * Seals and opens messages with ChaCha20-Poly1305 and derives keys with HKDF. Each seal or open
 * takes a keyed context from the pool of its direction, or makes one, sets just the nonce on it,
 * runs associated data, text and tag in that order, and hands it back. The atomic slots are the
 * only state that changes after New, and taking a context out of its slot makes the calling thread
 * its sole owner until release.
 */
#include "protocol/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <functional>
#include <thread>

namespace tessaro::protocol {
namespace {

// EVP takes lengths as int; leaving room for the tag keeps the text length plus 16 within an int
// too.
constexpr size_t maxEVPLength = INT_MAX - AEAD::TagSize;
// HKDF numbers its 32-byte output blocks with one byte starting at 1, which gives at most 255
// blocks or 8160 bytes.
constexpr size_t hkdfMaxOutput = 255 * 32;

// Fetched once: an implicit fetch on every context would cost a provider
// look-up per session and a lock inside OpenSSL.
const EVP_CIPHER* chachaCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// Where a thread starts looking in a pool, so threads sharing a key mostly
// take different slots instead of all contending for the first one.
unsigned poolStart(int slots) {
  // Fixed for the life of the thread, so acquire and release start at the same slot and a thread
  // tends to get back the context it last used.
  static thread_local const unsigned start =
      static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B1u);
  return start % static_cast<unsigned>(slots);
}

bool fitsEVP(base::ByteView b) { return b.size() <= maxEVPLength; }

}  // namespace

// The key is copied, so the caller may wipe its own buffer afterwards.
base::Result<std::shared_ptr<const AEAD>> AEAD::New(base::ByteView key) {
  if (key.size() != KeySize) return base::Err("chacha20poly1305: bad key length");
  if (chachaCipher() == nullptr) return base::Err("chacha20poly1305: cipher unavailable");
  std::shared_ptr<AEAD> a(new AEAD());
  std::memcpy(a->key_, key.data(), KeySize);
  return std::shared_ptr<const AEAD>(std::move(a));
}

// No call may still be running here, which holds as long as each caller keeps its shared pointer
// for the length of the call.
AEAD::~AEAD() {
  for (Pool* pool : {&sealPool_, &openPool_}) {
    for (auto& slot : pool->slots)
      EVP_CIPHER_CTX_free(slot.exchange(nullptr));  // also wipes the key schedule
  }
  OPENSSL_cleanse(key_, sizeof key_);
}

EVP_CIPHER_CTX* AEAD::acquire(bool encrypt) const {
  Pool& pool = encrypt ? sealPool_ : openPool_;
  unsigned start = poolStart(poolSlots);
  for (int i = 0; i < poolSlots; ++i) {
    auto& slot = pool.slots[(start + i) % poolSlots];
    // The plain load passes over empty slots without a write to shared memory. It is only a hint:
    // another thread may empty the slot before the exchange, which then yields null and the search
    // goes on.
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (EVP_CIPHER_CTX* ctx = slot.exchange(nullptr, std::memory_order_acquire)) return ctx;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // Sets cipher, key and direction but no nonce; this is the work that pooling saves on later
  // calls.
  if (EVP_CipherInit_ex2(ctx, chachaCipher(), key_, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void AEAD::release(bool encrypt, EVP_CIPHER_CTX* ctx) const {
  Pool& pool = encrypt ? sealPool_ : openPool_;
  unsigned start = poolStart(poolSlots);
  for (int i = 0; i < poolSlots; ++i) {
    auto& slot = pool.slots[(start + i) % poolSlots];
    EVP_CIPHER_CTX* expected = nullptr;
    // The exchange succeeds only on an empty slot, so a context parked by another thread is not
    // overwritten and leaked. Its release order pairs with the acquire order in acquire, so the
    // next owner sees the context's finished state. When all 16 slots are full, the context is
    // freed.
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(expected, ctx, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

// The caller must not use a nonce twice with one key, since that breaks both secrecy and
// authentication; nothing here can detect it.
bool AEAD::SealTo(uint8_t* out, base::ByteView nonce, base::ByteView aad, base::ByteView plaintext) const {
  if (nonce.size() != NonceSize || !fitsEVP(aad) || !fitsEVP(plaintext)) return false;
  EVP_CIPHER_CTX* ctx = acquire(true);
  if (ctx == nullptr) return false;
  const int n = static_cast<int>(plaintext.size());
  int written = 0;
  // Null cipher and key keep what the context already holds, so only the nonce and the running
  // state are renewed.
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) == 1;
  // A null output pointer marks the input as associated data, which has to precede the text.
  if (ok && !aad.empty())
    ok = EVP_CipherUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && n > 0) ok = EVP_CipherUpdate(ctx, out, &written, plaintext.data(), n) == 1 && written == n;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + n, &written) == 1 && written == 0;
  // The tag exists only after the final call. A plaintext of 100 bytes fills out[0, 100) and its
  // tag out[100, 116).
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TagSize), out + n) == 1;
  if (ok) {
    release(true, ctx);
  } else {
    EVP_CIPHER_CTX_free(ctx);  // a context in an unknown state is never reused
  }
  return ok;
}

bool AEAD::OpenTo(uint8_t* out, base::ByteView nonce, base::ByteView aad, base::ByteView sealed) const {
  if (nonce.size() != NonceSize || sealed.size() < TagSize || !fitsEVP(aad) || !fitsEVP(sealed)) return false;
  EVP_CIPHER_CTX* ctx = acquire(false);
  if (ctx == nullptr) return false;
  const int n = static_cast<int>(sealed.size() - TagSize);
  // The control call takes a non-const pointer while the input is read-only, hence the copy.
  uint8_t tag[TagSize];
  std::memcpy(tag, sealed.data() + n, TagSize);
  int written = 0;
  bool usable = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TagSize), tag) == 1;
  if (usable && !aad.empty()) {
    usable = EVP_CipherUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (usable && n > 0) usable = EVP_CipherUpdate(ctx, out, &written, sealed.data(), n) == 1 && written == n;
  // A forged packet is an ordinary event: its context is reset by the next
  // call's nonce and goes back to the pool, so a flood of forgeries causes
  // no allocation churn.
  bool verified = usable && EVP_CipherFinal_ex(ctx, out + n, &written) == 1;
  // Here usable tells whether OpenSSL itself worked, not whether the tag matched.
  if (usable) {
    release(false, ctx);
  } else {
    EVP_CIPHER_CTX_free(ctx);
  }
  // Decryption writes before the tag is checked, so a failure must not leave unauthenticated
  // plaintext behind. In place, this wipes the ciphertext as well.
  if (!verified && n > 0) OPENSSL_cleanse(out, static_cast<size_t>(n));
  return verified;
}

base::Bytes AEAD::Seal(base::ByteView nonce, base::ByteView aad, base::ByteView plaintext) const {
  base::Bytes out(plaintext.size() + TagSize);
  if (!SealTo(out.data(), nonce, aad, plaintext)) return {};
  return out;
}

base::Result<base::Bytes> AEAD::Open(base::ByteView nonce, base::ByteView aad, base::ByteView sealed) const {
  // Checked before the subtraction below, which would otherwise wrap to a huge size.
  if (sealed.size() < TagSize) return base::Err("chacha20poly1305: message authentication failed");
  base::Bytes out(sealed.size() - TagSize);
  if (!OpenTo(out.data(), nonce, aad, sealed))
    return base::Err("chacha20poly1305: message authentication failed");
  return out;
}

base::Status HKDFSHA256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                        std::span<uint8_t> out) {
  if (out.empty() || out.size() > hkdfMaxOutput) return base::Err("hkdf: bad output length");
  if (ikm.empty()) return base::Err("hkdf: empty input key");
  if (hkdf() == nullptr) return base::Err("hkdf: unavailable");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(hkdf());
  if (kctx == nullptr) return base::Err("hkdf: out of memory");
  // The parameter constructor wants a non-const char pointer; the length 0 passed with it means
  // that the string ends at its terminator.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. The entries point at the caller's bytes,
  // which must stay alive until the derivation returns.
  OSSL_PARAM params[5];
  int p = 0;
  params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[p++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  // HMAC pads a short key with zeros, so leaving the salt out is the same as
  // the RFC's all-zero default.
  if (!salt.empty()) {
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                    salt.size());
  }
  if (!info.empty()) {
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                                    info.size());
  }
  params[p] = OSSL_PARAM_construct_end();
  int rc = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  // Freed before the result is looked at, so success and failure share one clean-up.
  EVP_KDF_CTX_free(kctx);
  if (rc != 1) return base::Err("hkdf: derivation failed");
  return base::Ok();
}

}  // namespace tessaro::protocol
