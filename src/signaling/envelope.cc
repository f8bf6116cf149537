/*
 * Derives one key from the shared secret and uses it both to compute channel topics and to seal or
 * open JSON envelopes. The key is derived anew in each call, so nothing is kept between calls.
 * Sealing dumps the JSON, writes a random nonce and encrypts behind it; opening reverses this. The
 * base64url variants only wrap the binary ones.
 */
#include "signaling/envelope.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/strings.h"
#include "protocol/crypto.h"

namespace tessaro::signaling {

namespace {

constexpr size_t kTopicDigestBytes = 16;

}  // namespace

base::Result<base::Bytes> DeriveSignalKey(base::ByteView secret) {
  if (secret.empty()) return base::Err("empty relay secret");
  base::Bytes key(kSignalKeySize);
  if (auto st =
          protocol::HKDFSHA256(secret, base::AsBytes(kSignalKeySalt), base::AsBytes(kSignalKeyInfo), key);
      !st) {
    return base::Err(st.error());
  }
  return key;
}

base::Result<std::string> ChannelTopic(std::string_view relayID, base::ByteView secret,
                                       std::string_view purpose) {
  // The trimmed ID serves this check alone. The HMAC takes the ID as given, so " R1" and "R1" lead
  // to different topics.
  if (base::TrimSpace(relayID).empty()) return base::Err("empty relayID");
  auto key = DeriveSignalKey(secret);
  if (!key) return base::Err(key.error());
  std::string input = std::string(purpose) + ":" + std::string(relayID);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (HMAC(EVP_sha256(), key->data(), int(key->size()), reinterpret_cast<const uint8_t*>(input.data()),
           input.size(), digest, &digestLen) == nullptr ||
      digestLen < kTopicDigestBytes) {
    return base::Err("hmac-sha256 failed");
  }
  // Half of the 32-byte digest is kept: a topic is the 4-character prefix and 32 hex digits, 36
  // characters in all.
  return std::string(kTopicPrefix) + base::HexEncode(base::ByteView(digest, kTopicDigestBytes));
}

base::Result<base::Bytes> SealEnvelopeJSON(const base::Json& body, base::ByteView secret) {
  auto key = DeriveSignalKey(secret);
  if (!key) return base::Err(key.error());
  auto aead = protocol::AEAD::New(*key);
  if (!aead) return base::Err(aead.error());
  std::string text = base::DumpJSON(body);
  // Full size from the start, because SealTo writes through a raw pointer: a 100-byte text needs
  // 12 + 100 + 16 = 128 bytes.
  base::Bytes out(kEnvelopeNonceSize + text.size() + protocol::AEAD::TagSize);
  // All envelopes under one secret share a key, and ChaCha20-Poly1305 breaks down when a nonce
  // repeats under the same key, so each envelope draws a new one.
  base::RandomBytes(std::span<uint8_t>(out.data(), kEnvelopeNonceSize));
  if (!(*aead)->SealTo(out.data() + kEnvelopeNonceSize, base::ByteView(out.data(), kEnvelopeNonceSize), {},
                       base::AsBytes(text))) {
    return base::Err("chacha20poly1305: seal failed");
  }
  return out;
}

base::Result<std::string> SealEnvelopeJSONBase64URL(const base::Json& body, base::ByteView secret) {
  auto env = SealEnvelopeJSON(body, secret);
  if (!env) return base::Err(env.error());
  return base::Base64URLEncode(*env, false);
}

base::Result<std::string> OpenEnvelopeText(base::ByteView envelope, base::ByteView secret) {
  // Keeps first and subspan below within range. Exactly 28 bytes passes and stands for an empty
  // text.
  if (envelope.size() < kEnvelopeOverhead) return base::Err("ciphertext too short");
  auto key = DeriveSignalKey(secret);
  if (!key) return base::Err(key.error());
  auto aead = protocol::AEAD::New(*key);
  if (!aead) return base::Err(aead.error());
  auto plain = (*aead)->Open(envelope.first(kEnvelopeNonceSize), {}, envelope.subspan(kEnvelopeNonceSize));
  if (!plain) return base::Err(plain.error());
  return base::AsString(*plain);
}

base::Result<std::string> OpenEnvelopeTextBase64URL(std::string_view text, base::ByteView secret) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  if (t.empty()) return base::Err("empty envelope");
  auto env = base::Base64URLDecode(t, false);
  if (!env) return base::Err(env.error());
  return OpenEnvelopeText(*env, secret);
}

}  // namespace tessaro::signaling
