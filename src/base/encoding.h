// Byte encodings: base64 (standard and URL alphabets, with or without padding),
// hexadecimal, and random UUIDs. Pure functions; RandomBytes is thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaro::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string AsString(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string Base64URLEncode(ByteView data, bool padding);
// Decodes the URL alphabet. With padding true the text must be padded to a
// multiple of four; with padding false it must carry no '='.
Result<Bytes> Base64URLDecode(std::string_view text, bool padding);
std::string Base64StdEncode(ByteView data);
Result<Bytes> Base64StdDecode(std::string_view text);

std::string HexEncode(ByteView data);  // lower case
Result<Bytes> HexDecode(std::string_view text);

// Cryptographically random bytes (OpenSSL's generator).
void RandomBytes(std::span<uint8_t> out);
// A random version 4 UUID in its lower-case 36-character form.
std::string NewUUIDv4();

}  // namespace tessaro::base
