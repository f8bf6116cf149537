/*
 * Turns bytes into base64 or hex text and back, and makes random bytes and UUIDs. The public
 * base64 functions pick an alphabet and a padding mode and pass the work to encode or decode. Both
 * decoders are strict: the first bad length or character ends the call with an Err, and no partial
 * bytes come back. NewUUIDv4 chains RandomBytes and HexEncode, then cuts the hex into groups.
 */
#include "base/encoding.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace tessaro::base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView data, const char* alphabet, bool padding) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Unpadded output may use fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest) {
    uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (padding) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> decode(std::string_view text, const char* alphabet, bool padding) {
  std::array<int, 256> value;
  value.fill(-1);
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(alphabet[k])] = k;
  size_t end = text.size();
  if (padding) {
    // At most two '=' are stripped below. In "A===" one stays, and the table lookup rejects it at
    // byte 1.
    if (text.size() % 4 != 0) return Err("illegal base64 data: bad length");
    while (end > 0 && text.size() - end < 2 && text[end - 1] == '=') --end;
  }
  // A lone last character holds 6 bits, too few for a byte. Only unpadded text can get this far
  // with such a length.
  if (end % 4 == 1) return Err("illegal base64 data: bad length");
  Bytes out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) return Err(Errorf("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits just written, so that only unused ones remain for the final check. "QQ"
      // gives 1040, writes 65 and leaves 0; "QR" gives 1041 and leaves 1, which is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, as a strict decoder demands.
  if (acc != 0) return Err(Errorf("illegal base64 data at input byte {}", end - 1));
  return out;
}

}  // namespace

std::string Base64URLEncode(ByteView data, bool padding) { return encode(data, kURLAlphabet, padding); }
Result<Bytes> Base64URLDecode(std::string_view text, bool padding) { return decode(text, kURLAlphabet, padding); }
std::string Base64StdEncode(ByteView data) { return encode(data, kStdAlphabet, true); }
Result<Bytes> Base64StdDecode(std::string_view text) { return decode(text, kStdAlphabet, true); }

std::string HexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2) return Err("encoding/hex: odd length hex string");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Err("encoding/hex: invalid byte");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Without randomness no key or token can be made safely.
    std::abort();
  }
}

std::string NewUUIDv4() {
  std::array<uint8_t, 16> b;
  RandomBytes(b);
  // The high half of byte 6 becomes 4, the version digit.
  b[6] = (b[6] & 0x0F) | 0x40;
  // The top two bits of byte 8 become 10, so its first hex digit is 8, 9, a or b.
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace tessaro::base
