// The SOCKS5 handshake (RFC 1928) as the away client's local proxy speaks it:
// the greeting, a CONNECT request, and the reply, with no authentication.
// Pure functions on the bytes read so far: a parse says whether it needs
// more bytes, refuses, or gives the request and how many bytes it used.
// The base station reaches LAN hosts by IPv4 address only, so a request for
// a name that is not an IPv4 literal, or for IPv6, is answered here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace tessaro::client {

// Reply codes of RFC 1928, section 6.
enum class SocksReply : uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowed = 0x02,
  NetworkUnreachable = 0x03,
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

enum class SocksParse { Incomplete, Refused, Done };

struct SocksGreeting {
  SocksParse State = SocksParse::Incomplete;
  size_t Consumed = 0;
};
// Done when the client offers "no authentication"; Refused when it does not
// (answer kSocksNoAcceptableMethod) or the bytes are not SOCKS5.
SocksGreeting ParseSocksGreeting(base::ByteView data);

struct SocksRequest {
  SocksParse State = SocksParse::Incomplete;
  size_t Consumed = 0;
  // Refused: the reply to send before closing.
  SocksReply Error = SocksReply::GeneralFailure;
  std::string TargetIPv4;  // dotted text
  uint16_t Port = 0;
};
SocksRequest ParseSocksRequest(base::ByteView data);

inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kSocksNoAuth = 0x00;
inline constexpr uint8_t kSocksNoAcceptableMethod = 0xFF;

// The method selection answer: version 5 and the chosen method.
base::Bytes EncodeSocksMethod(uint8_t method);
// A reply with the bound address 0.0.0.0:0.
base::Bytes EncodeSocksReply(SocksReply code);
// The reply for a stream the base station did not open, from its error text.
SocksReply SocksReplyForOpenError(std::string_view relayText);

}  // namespace tessaro::client
