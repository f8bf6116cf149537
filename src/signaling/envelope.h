// Signal keys, channel topics and sealed envelopes. Relay and phone meet on a
// public publish/subscribe server that neither trusts: every message there is
// sealed with a key derived from the pairing secret, on a topic derived from
// the relay ID and the same secret, so the server learns neither the ID nor
// any address. Pure functions (apart from the random nonce); safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "signaling/messages.h"

namespace tessaro::signaling {

// Shared with the phone; changing either value breaks every paired phone.
inline constexpr std::string_view kSignalKeySalt = "tx1-salt";
inline constexpr std::string_view kSignalKeyInfo = "tessaro-signal-key1";
inline constexpr size_t kSignalKeySize = 32;

inline constexpr std::string_view kTopicPrefix = "tx1-";
inline constexpr std::string_view kPurposeHost = "host";
inline constexpr std::string_view kPurposeKnock = "knock";

// Nonce (12) and tag (16) around the sealed JSON body.
inline constexpr size_t kEnvelopeNonceSize = 12;
inline constexpr size_t kEnvelopeOverhead = 28;

// HKDF-SHA256 of the secret; "empty relay secret" when it is empty.
base::Result<base::Bytes> DeriveSignalKey(base::ByteView secret);

// "tx1-" and the first 16 bytes of HMAC-SHA256(signal key, purpose ":" relayID)
// in lower-case hex. "empty relayID" when the ID is only white space.
base::Result<std::string> ChannelTopic(std::string_view relayID, base::ByteView secret,
                                       std::string_view purpose);

// nonce ‖ ChaCha20-Poly1305(JSON body), and its unpadded base64url text.
base::Result<base::Bytes> SealEnvelopeJSON(const base::Json& body, base::ByteView secret);
base::Result<std::string> SealEnvelopeJSONBase64URL(const base::Json& body, base::ByteView secret);

// The JSON text inside an envelope, once its tag has verified.
base::Result<std::string> OpenEnvelopeText(base::ByteView envelope, base::ByteView secret);
// The same for the text form: white space and trailing "=" are dropped first.
base::Result<std::string> OpenEnvelopeTextBase64URL(std::string_view text, base::ByteView secret);

template <typename T>
base::Result<base::Bytes> SealEnvelope(const T& value, base::ByteView secret) {
  return SealEnvelopeJSON(ToJSON(value), secret);
}
template <typename T>
base::Result<std::string> SealEnvelopeBase64URL(const T& value, base::ByteView secret) {
  return SealEnvelopeJSONBase64URL(ToJSON(value), secret);
}

// Opens an envelope into a fresh record of type T (KnockPayload or
// HostAdvertisement); nothing is produced when any step fails.
template <typename T>
base::Result<T> decodeEnvelopeBody(const base::Result<std::string>& text) {
  if (!text) return base::Err(text.error());
  auto json = base::ParseJSON(*text);
  if (!json) return base::Err(json.error());
  T out;
  if (auto st = FromJSON(*json, out); !st) return base::Err(st.error());
  return out;
}
template <typename T>
base::Result<T> OpenEnvelope(base::ByteView envelope, base::ByteView secret) {
  return decodeEnvelopeBody<T>(OpenEnvelopeText(envelope, secret));
}
template <typename T>
base::Result<T> OpenEnvelopeBase64URL(std::string_view text, base::ByteView secret) {
  return decodeEnvelopeBody<T>(OpenEnvelopeTextBase64URL(text, secret));
}

}  // namespace tessaro::signaling
