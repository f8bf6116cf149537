#include "client/socks.h"

#include "base/strings.h"
#include "network/address.h"
#include "protocol/bridge_codec.h"

namespace tessaro::client {

namespace {

constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;
constexpr size_t kRequestHead = 4;  // VER CMD RSV ATYP

}  // namespace

SocksGreeting ParseSocksGreeting(base::ByteView data) {
  SocksGreeting g;
  if (data.size() < 2) return g;
  if (data[0] != kSocksVersion || data[1] == 0) {
    g.State = SocksParse::Refused;
    return g;
  }
  size_t n = data[1];
  if (data.size() < 2 + n) return g;
  g.Consumed = 2 + n;
  g.State = SocksParse::Refused;
  for (size_t i = 0; i < n; ++i) {
    if (data[2 + i] == kSocksNoAuth) g.State = SocksParse::Done;
  }
  return g;
}

SocksRequest ParseSocksRequest(base::ByteView data) {
  SocksRequest r;
  if (data.size() < kRequestHead) return r;
  auto refuse = [&](SocksReply code) {
    r.State = SocksParse::Refused;
    r.Error = code;
    return r;
  };
  if (data[0] != kSocksVersion || data[2] != 0) return refuse(SocksReply::GeneralFailure);
  size_t addrLen = 0;
  size_t addrOff = kRequestHead;
  switch (data[3]) {
    case kAtypIPv4:
      addrLen = 4;
      break;
    case kAtypIPv6:
      addrLen = 16;
      break;
    case kAtypDomain:
      if (data.size() < kRequestHead + 1) return r;
      addrLen = data[kRequestHead];
      addrOff = kRequestHead + 1;
      if (addrLen == 0) return refuse(SocksReply::HostUnreachable);
      break;
    default:
      return refuse(SocksReply::AddressTypeNotSupported);
  }
  if (data.size() < addrOff + addrLen + 2) return r;
  r.Consumed = addrOff + addrLen + 2;
  r.Port = static_cast<uint16_t>(data[addrOff + addrLen] << 8 | data[addrOff + addrLen + 1]);
  if (data[1] != kCmdConnect) return refuse(SocksReply::CommandNotSupported);
  if (data[3] == kAtypIPv6) return refuse(SocksReply::AddressTypeNotSupported);
  if (data[3] == kAtypIPv4) {
    r.TargetIPv4 = fmt::format("{}.{}.{}.{}", data[4], data[5], data[6], data[7]);
  } else {
    // A name: only an IPv4 literal can be reached; names of the home
    // network cannot be resolved from away.
    std::string_view name(reinterpret_cast<const char*>(data.data() + addrOff), addrLen);
    auto ip = network::ParseIP(name);
    if (!ip || !ip->Is4()) return refuse(SocksReply::HostUnreachable);
    r.TargetIPv4 = ip->String();
  }
  if (r.Port == 0) return refuse(SocksReply::NotAllowed);
  r.State = SocksParse::Done;
  return r;
}

base::Bytes EncodeSocksMethod(uint8_t method) { return {kSocksVersion, method}; }

base::Bytes EncodeSocksReply(SocksReply code) {
  return {kSocksVersion, static_cast<uint8_t>(code), 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
}

SocksReply SocksReplyForOpenError(std::string_view relayText) {
  if (relayText == protocol::kTCPOpenRefusedText) return SocksReply::NotAllowed;
  std::string text = base::ToLowerASCII(relayText);
  // The base station's dial texts: "主机拒绝连接（…）" for a closed port,
  // "家庭局域网内暂时联系不上主机（…）" for a host that does not answer, or
  // the system's own text.
  if (base::Contains(text, "主机拒绝连接") || base::Contains(text, "refused"))
    return SocksReply::ConnectionRefused;
  if (base::Contains(text, "联系不上主机")) return SocksReply::HostUnreachable;
  if (base::Contains(text, "network is unreachable")) return SocksReply::NetworkUnreachable;
  if (base::Contains(text, "unreachable") || base::Contains(text, "timeout") ||
      base::Contains(text, "timed out")) {
    return SocksReply::HostUnreachable;
  }
  return SocksReply::GeneralFailure;
}

}  // namespace tessaro::client
