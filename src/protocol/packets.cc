/*
 * Each encoder works out the body's exact size, then writes the fields in wire order, and the
 * matching decoder reads them back at the same offsets. Fixed fields come first; variable texts
 * follow behind 16-bit big-endian lengths, and an optional four-byte capability trailer may close
 * a hello or hello-ack. Decoders check the length before they read and return nullopt when a
 * required part is missing, while surplus bytes at the end are mostly ignored. An encoder and its
 * decoder share their layout only by agreement, so both must change together.
 */
#include "protocol/packets.h"

#include <algorithm>
#include <cstring>

namespace tessaro::protocol {
namespace {

constexpr size_t maxLengthField = 0xFFFF;
constexpr uint8_t trailerMagic0 = 'V';
constexpr uint8_t trailerMagic1 = '2';
// Two marker bytes and the 16-bit capability set.
constexpr size_t trailerSize = 4;

// Fills a body of known size front to back. Sizing the buffer once keeps
// encoders to one allocation.
class bodyWriter {
 public:
  // The write methods don't check bounds, so `size` must cover all the writes that follow. Bytes
  // that are skipped stay zero.
  explicit bodyWriter(size_t size) : out_(size) {}

  void u16(uint16_t v) {
    WriteU16BE(out_.data() + pos_, v);
    pos_ += 2;
  }
  void u64(uint64_t v) {
    WriteU64BE(out_.data() + pos_, v);
    pos_ += 8;
  }
  // Exactly `width` bytes of `src`: cut when longer, zero-filled when
  // shorter, so a fixed-width field never shifts the fields after it.
  void fixed(base::ByteView src, size_t width) {
    size_t n = std::min(src.size(), width);
    if (n > 0) std::memcpy(out_.data() + pos_, src.data(), n);
    pos_ += width;  // the rest is already zero
  }
  void bytes(std::string_view text) {
    if (!text.empty()) std::memcpy(out_.data() + pos_, text.data(), text.size());
    pos_ += text.size();
  }
  // A text behind its 16-bit length, cut to what the length can say.
  void lengthPrefixed(std::string_view text) {
    // Cutting before the length is written keeps the cast lossless and the prefix equal to the
    // bytes behind it: a text of 70000 bytes goes out as 65535.
    text = text.substr(0, std::min(text.size(), maxLengthField));
    u16(static_cast<uint16_t>(text.size()));
    bytes(text);
  }
  void trailer(uint16_t caps) {
    out_[pos_++] = trailerMagic0;
    out_[pos_++] = trailerMagic1;
    u16(caps);
  }
  base::Bytes take() { return std::move(out_); }

 private:
  base::Bytes out_;
  size_t pos_ = 0;
};

// Applies the same cut as lengthPrefixed, so the buffer size matches what is written: 5 bytes of
// text need 7, and 70000 need 65537.
size_t prefixedSize(std::string_view text) { return 2 + std::min(text.size(), maxLengthField); }

std::string_view textAt(base::ByteView body, size_t off, size_t n) {
  return {reinterpret_cast<const char*>(body.data()) + off, n};
}

// Reads a 16-bit length at `off` and the text after it; nullopt when either
// runs past the end. On success `off` moves past the text.
std::optional<std::string_view> readLengthPrefixed(base::ByteView body, size_t& off) {
  // The first test keeps the unsigned subtraction from wrapping: with 20 bytes and `off` at 24,
  // the difference would be huge and pass the second test.
  if (body.size() < off || body.size() - off < 2) return std::nullopt;
  size_t n = ReadU16BE(body.data() + off);
  // At least two bytes remain here, so this can't wrap either. A length of 0 is valid and gives an
  // empty text.
  if (body.size() - off - 2 < n) return std::nullopt;
  std::string_view text = textAt(body, off + 2, n);
  off += 2 + n;
  return text;
}

}  // namespace

std::optional<LinkFeedback> DecodeLinkFeedback(base::ByteView body) {
  if (body.size() < LinkFeedbackMin) return std::nullopt;
  const uint8_t* p = body.data();
  LinkFeedback fb;
  fb.LossRate = ReadU16BE(p);
  fb.FECRecovered = ReadU16BE(p + 2);
  fb.LossEvents = ReadU16BE(p + 4);
  fb.BurstLength = ReadU16BE(p + 6);
  fb.RTT = ReadU16BE(p + 8);
  // The last two fields are read together or not at all: a body of 14 bytes has room for OWD but
  // still leaves both at 0.
  if (body.size() >= LinkFeedbackFull) {
    fb.OWD = ReadU16BE(p + 10);
    fb.ReceiveKbps = ReadU32BE(p + 12);
  }
  return fb;
}

base::Bytes EncodeLinkFeedback(const LinkFeedback& fb) {
  base::Bytes out(LinkFeedbackFull);
  uint8_t* p = out.data();
  WriteU16BE(p, fb.LossRate);
  WriteU16BE(p + 2, fb.FECRecovered);
  WriteU16BE(p + 4, fb.LossEvents);
  WriteU16BE(p + 6, fb.BurstLength);
  WriteU16BE(p + 8, fb.RTT);
  WriteU16BE(p + 10, fb.OWD);
  WriteU32BE(p + 12, fb.ReceiveKbps);
  return out;
}

std::optional<Probe> DecodeProbe(base::ByteView body) {
  if (body.size() < ProbeBodyMin) return std::nullopt;
  return Probe{body.subspan(0, ProbeTokenSize), body.subspan(ProbeTokenSize, NonceSize16)};
}

base::Bytes EncodeProbe(base::ByteView token, base::ByteView nonce) {
  bodyWriter w(ProbeBodyMin);
  w.fixed(token, ProbeTokenSize);
  w.fixed(nonce, NonceSize16);
  return w.take();
}

base::Bytes EncodePong(base::ByteView probeToken, base::ByteView probeNonce, const Status& status) {
  std::string json = EncodeStatusJSON(status);
  bodyWriter w(ProbeBodyMin + prefixedSize(json));
  w.fixed(probeToken, ProbeTokenSize);
  w.fixed(probeNonce, NonceSize16);
  w.lengthPrefixed(json);
  return w.take();
}

std::optional<Pong> DecodePong(base::ByteView body) {
  size_t off = ProbeBodyMin;
  // Starting at 24 also proves that the token and nonce are there, so the subspans below need no
  // check of their own.
  auto json = readLengthPrefixed(body, off);
  if (!json) return std::nullopt;
  return Pong{body.subspan(0, ProbeTokenSize), body.subspan(ProbeTokenSize, NonceSize16), *json};
}

uint16_t ParseCapabilitiesTrailer(base::ByteView rest) {
  // A missing or foreign trailer is not an error; it reads the same as a peer with no
  // capabilities.
  if (rest.size() < trailerSize || rest[0] != trailerMagic0 || rest[1] != trailerMagic1) return 0;
  return ReadU16BE(rest.data() + 2);
}

std::optional<Hello> DecodeHello(base::ByteView body) {
  if (body.size() < HelloBodyMin) return std::nullopt;
  // The name length sits behind the 16-byte nonce and the 2-byte size, and is itself the last part
  // of the 20-byte minimum.
  size_t nameLen = ReadU16BE(body.data() + 18);
  // Compares what is left after the fixed part: a 30-byte body has 10 bytes for the name, so a
  // stated length of 12 fails.
  if (body.size() - HelloBodyMin < nameLen) return std::nullopt;
  Hello h;
  h.ClientNonce = body.subspan(0, NonceSize16);
  h.ProposedSize = ReadU16BE(body.data() + 16);
  h.Name = textAt(body, HelloBodyMin, nameLen);
  h.Capabilities = ParseCapabilitiesTrailer(body.subspan(HelloBodyMin + nameLen));
  return h;
}

base::Bytes EncodeHello(base::ByteView clientNonce, uint16_t proposedSize, std::string_view name,
                        uint16_t capabilities) {
  // A 3-byte name with capabilities takes 16 + 2 + 5 + 4 = 27 bytes. The trailer condition must
  // match the one that writes it below.
  bodyWriter w(NonceSize16 + 2 + prefixedSize(name) + (capabilities != 0 ? trailerSize : 0));
  w.fixed(clientNonce, NonceSize16);
  w.u16(proposedSize);
  w.lengthPrefixed(name);
  if (capabilities != 0) w.trailer(capabilities);
  return w.take();
}

base::Bytes EncodeHelloAckWithCaps(uint64_t sessionID, base::ByteView serverNonce, uint16_t agreedSize,
                                   const Status& status, uint16_t agreedCaps) {
  std::string json = EncodeStatusJSON(status);
  bodyWriter w(8 + NonceSize16 + 2 + prefixedSize(json) + (agreedCaps != 0 ? trailerSize : 0));
  w.u64(sessionID);
  w.fixed(serverNonce, NonceSize16);
  w.u16(agreedSize);
  w.lengthPrefixed(json);
  if (agreedCaps != 0) w.trailer(agreedCaps);
  return w.take();
}

std::optional<HelloAck> DecodeHelloAck(base::ByteView body) {
  // The session ID, nonce and agreed size take 8 + 16 + 2 bytes. Success at this offset means the
  // body has at least 28, which covers the fixed reads below.
  size_t off = 26;
  auto json = readLengthPrefixed(body, off);
  if (!json) return std::nullopt;
  HelloAck a;
  a.SessionID = ReadU64BE(body.data());
  a.ServerNonce = body.subspan(8, NonceSize16);
  a.AgreedSize = ReadU16BE(body.data() + 24);
  a.StatusJSON = *json;
  // `off` now points past the JSON, where the trailer starts if there is one.
  a.Capabilities = ParseCapabilitiesTrailer(body.subspan(off));
  return a;
}

base::Bytes EncodePunch(std::string_view knockID, std::string_view name, uint16_t port,
                        std::string_view lanIPv4, const std::vector<std::string>& globalIPv6s,
                        std::string_view externalIPv4, const std::vector<base::Json>& hosts,
                        std::string_view relayVersion, uint16_t capabilities,
                        const std::optional<HealthDigest>& health) {
  Status s;
  s.Name = name;
  s.Port = port;
  s.LANIPv4 = lanIPv4;
  s.GlobalIPv6s = globalIPv6s;
  s.ExternalIPv4 = externalIPv4;
  s.Hosts = hosts;
  s.RelayVersion = relayVersion;
  s.Capabilities = capabilities;
  s.Health = health;
  std::string json = EncodeStatusJSON(s);
  bodyWriter w(prefixedSize(knockID) + prefixedSize(json));
  w.lengthPrefixed(knockID);
  w.lengthPrefixed(json);
  return w.take();
}

std::optional<Punch> DecodePunch(base::ByteView body) {
  size_t off = 0;
  auto knock = readLengthPrefixed(body, off);
  if (!knock) return std::nullopt;
  // `off` was moved past the knock ID by the first read, so the two reads must stay in this order.
  auto json = readLengthPrefixed(body, off);
  if (!json) return std::nullopt;
  return Punch{*knock, *json};
}

std::optional<MediaFrame> DecodeMediaFrame(base::ByteView body) {
  if (body.size() < MediaHeaderSize) return std::nullopt;
  return MediaFrame{ReadU16BE(body.data()), body[2], body.subspan(MediaHeaderSize)};
}

void EncodeMediaFrameInto(base::Bytes& out, uint16_t seq, uint8_t flags, base::ByteView payload) {
  // The exact frame length is set whatever `out` held before, so a reused buffer leaves no old
  // bytes at the end: a 100-byte payload gives 103.
  out.resize(MediaHeaderSize + payload.size());
  WriteU16BE(out.data(), seq);
  out[2] = flags;
  if (!payload.empty()) std::memmove(out.data() + MediaHeaderSize, payload.data(), payload.size());
}

std::optional<std::vector<uint16_t>> DecodeMediaNack(base::ByteView body) {
  if (body.empty()) return std::nullopt;
  // The count is capped before the length check: a count byte of 60 is taken as 48 and needs 1 +
  // 96 = 97 bytes; the entries beyond are ignored.
  size_t n = std::min<size_t>(body[0], MaxNackEntries);
  if (n == 0 || body.size() < 1 + 2 * n) return std::nullopt;
  std::vector<uint16_t> seqs(n);
  for (size_t i = 0; i < n; ++i) seqs[i] = ReadU16BE(body.data() + 1 + 2 * i);
  return seqs;
}

base::Bytes EncodeMediaNack(const std::vector<uint16_t>& seqs) {
  // The cap also keeps the count within its single byte. Sequences past the 48th are left out, and
  // an empty list gives a lone 0 byte, which DecodeMediaNack rejects.
  size_t n = std::min(seqs.size(), MaxNackEntries);
  base::Bytes out(1 + 2 * n);
  out[0] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) WriteU16BE(out.data() + 1 + 2 * i, seqs[i]);
  return out;
}

std::optional<TunnelData> DecodeTunnelData(base::ByteView body) {
  if (body.size() < TunnelHeaderSize) return std::nullopt;
  return TunnelData{ReadU16BE(body.data()), body.subspan(TunnelHeaderSize)};
}

base::Bytes EncodeTunnelData(uint16_t tunnelID, base::ByteView payload) {
  base::Bytes out(TunnelHeaderSize + payload.size());
  WriteU16BE(out.data(), tunnelID);
  if (!payload.empty()) std::memcpy(out.data() + TunnelHeaderSize, payload.data(), payload.size());
  return out;
}

// The length is clamped because subspan must not reach past the end; a shorter ping is returned
// whole.
base::ByteView DecodePing(base::ByteView body) { return body.subspan(0, std::min(body.size(), PingEchoMax)); }

base::Bytes EncodePingReply(base::ByteView ping, uint16_t agreedCaps, int64_t uptimeMillis) {
  // This form is 16 bytes long: 12 echoed and 4 of uptime, so a 12-byte ping gets a longer reply.
  // A shorter ping falls through to the plain echo even when the capability is agreed.
  if ((agreedCaps & CapPingUptime) != 0 && ping.size() >= PingUptimeEcho) {
    base::Bytes out(PingEchoMax);
    std::memcpy(out.data(), ping.data(), PingUptimeEcho);
    // The uptime wraps at 32 bits; the phone only compares nearby samples.
    WriteU32BE(out.data() + PingUptimeEcho, uptimeMillis > 0 ? static_cast<uint32_t>(uptimeMillis) : 0);
    return out;
  }
  base::ByteView echo = DecodePing(ping);
  return base::Bytes(echo.begin(), echo.end());
}

std::optional<MTUProbe> DecodeMTUProbe(base::ByteView body) {
  if (body.size() < MTUProbeHeaderSize) return std::nullopt;
  // The length counts the whole body, header included, so passing it to EncodeMTUProbe gives a
  // reply of equal size.
  return MTUProbe{ReadU32BE(body.data()), ReadU16BE(body.data() + 4), body.size()};
}

base::Bytes EncodeMTUProbe(uint32_t probeID, uint16_t probeSize, size_t bodyLength) {
  // The minimum leaves room for the two header writes: a `bodyLength` of 0 still gives 6 bytes.
  base::Bytes out(std::max(bodyLength, MTUProbeHeaderSize), 0);
  WriteU32BE(out.data(), probeID);
  WriteU16BE(out.data() + 4, probeSize);
  return out;
}

}  // namespace tessaro::protocol
