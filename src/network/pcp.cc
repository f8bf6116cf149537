#include "network/pcp.h"

#include <fmt/format.h>

#include <algorithm>

#include "network/address.h"
#include "network/router_facts.h"
#include "network/udp.h"

namespace tessaro::network {

namespace {

constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kProtocolUDP = 17;
// The gap doubles after each send. With the default wait of 2000 ms the sends go out at about 0,
// 250, 750 and 1750 ms, and the last gap is cut off at 2000.
constexpr auto kFirstResend = std::chrono::milliseconds(250);

// High byte first: 5351 (0x14E7) becomes 0x14, 0xE7. The buffer must already reach past at + 1,
// since nothing here grows it.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
uint16_t get16(base::ByteView b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }
uint32_t get32(base::ByteView b, size_t at) {
  // The casts come before the shifts so that a top byte of 0x80 or more does not run into the sign
  // bit of an int.
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// An IPv4 address in the 16-byte IPv4-mapped form.
void putMapped(std::vector<uint8_t>& b, size_t at, const std::array<uint8_t, 4>& v4) {
  // Bytes at to at + 9 must be zero in this form; they are not written here but rely on the
  // caller's zero-filled buffer.
  b[at + 10] = 0xff;
  b[at + 11] = 0xff;
  std::copy(v4.begin(), v4.end(), b.begin() + long(at) + 12);
}

}  // namespace

std::vector<uint8_t> BuildPCPMapRequest(const PCPMapRequest& req) {
  // The zero fill counts: bytes 2, 3 and 37 to 39 are never written below and go out as zero.
  std::vector<uint8_t> b(kPCPMapMessageSize, 0);
  b[0] = kPCPVersion;
  b[1] = kPCPOpcodeMap;
  put32(b, 4, req.lifetime);
  putMapped(b, 8, req.clientIPv4);
  std::copy(req.nonce.begin(), req.nonce.end(), b.begin() + 24);
  b[36] = kProtocolUDP;
  put16(b, 40, req.internalPort);
  put16(b, 42, req.suggestedExternalPort);
  // Suggested external address: the IPv4-mapped "any" (::ffff:0.0.0.0).
  putMapped(b, 44, {0, 0, 0, 0});
  return b;
}

std::optional<PCPMapResponse> ParsePCPMapResponse(base::ByteView d) {
  // The lower bound makes every fixed offset below valid, as the last read ends at byte 60. Bytes
  // after that are accepted and ignored.
  if (d.size() < kPCPMapMessageSize || d.size() > 1100) return std::nullopt;
  if (d[0] != kPCPVersion || d[1] != (kResponseBit | kPCPOpcodeMap)) return std::nullopt;
  PCPMapResponse r;
  // A refusal parses like a success; judging the code is left to the caller.
  r.resultCode = d[3];
  r.lifetime = get32(d, 4);
  r.epoch = get32(d, 8);
  std::copy(d.begin() + 24, d.begin() + 36, r.nonce.begin());
  r.protocol = d[36];
  r.internalPort = get16(d, 40);
  r.externalPort = get16(d, 42);
  std::array<uint8_t, 16> raw{};
  std::copy(d.begin() + 44, d.begin() + 60, raw.begin());
  // IPv4-mapped addresses read as dotted IPv4.
  r.externalIP = IP::FromBytes16(raw).String();
  return r;
}

std::string PCPResultText(uint8_t code) {
  static constexpr const char* kNames[] = {
      "SUCCESS",          "UNSUPP_VERSION",        "NOT_AUTHORIZED",   "MALFORMED_REQUEST",
      "UNSUPP_OPCODE",    "UNSUPP_OPTION",         "MALFORMED_OPTION", "NETWORK_FAILURE",
      "NO_RESOURCES",     "UNSUPP_PROTOCOL",       "USER_EX_QUOTA",    "CANNOT_PROVIDE_EXTERNAL",
      "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
  // Codes 0 to 13 have a name; 14 and above come back as a number.
  if (code < std::size(kNames)) return kNames[code];
  return fmt::format("结果码 {}", code);
}

std::optional<GatewayMapping> MapWithPCP(const base::Context& ctx, const std::string& gatewayIPv4,
                                         const std::string& internalClient, int internalPort,
                                         int suggestedExternalPort, int lifetimeSeconds,
                                         const PCPNonce& nonce, std::string* problem, base::Duration wait,
                                         uint16_t serverPort) {
  auto fail = [&](std::string why) -> std::optional<GatewayMapping> {
    if (problem) *problem = "PCP " + why;
    return std::nullopt;
  };
  auto gw = ParseIP(gatewayIPv4);
  auto client = ParseIP(internalClient);
  if (!gw || !gw->Is4() || !client || !client->Is4()) return fail("地址无效");
  auto sock = ListenUDP4(ctx, JoinHostPort(internalClient, 0));
  if (!sock) return fail("无法打开套接字：" + sock.error().Message());
  PCPMapRequest req;
  auto v4 = *client->To4();
  std::copy(v4.begin(), v4.end(), req.clientIPv4.begin());
  req.lifetime = uint32_t(std::max(0, lifetimeSeconds));
  req.nonce = nonce;
  req.internalPort = uint16_t(internalPort);
  req.suggestedExternalPort = uint16_t(suggestedExternalPort);
  auto packet = BuildPCPMapRequest(req);
  UDPAddr to{*gw, serverPort, 0};
  auto deadline = base::Clock::now() + wait;
  auto resend = kFirstResend;
  std::vector<uint8_t> buf(1100);
  while (base::Clock::now() < deadline && !ctx.IsDone()) {
    (void)sock->SendTo(packet, to);
    auto until = std::min(deadline, base::Clock::now() + resend);
    resend *= 2;
    for (;;) {
      auto left = until - base::Clock::now();
      if (left <= base::Duration::zero()) break;
      auto d = sock->RecvFrom(ctx, buf, left);
      if (!d) break;
      if (!(d->from.ip == *gw)) continue;
      auto r = ParsePCPMapResponse({buf.data(), d->size});
      if (!r || r->nonce != nonce || r->internalPort != req.internalPort) continue;
      if (r->resultCode != 0) {
        return fail(fmt::format("映射被网关 {} 拒绝：{}", gatewayIPv4, PCPResultText(r->resultCode)));
      }
      GatewayMapping m;
      m.Protocol = std::string(kProtocolPCP);
      m.Gateway = gatewayIPv4;
      m.InternalClient = internalClient;
      m.InternalPort = internalPort;
      m.ExternalPort = r->externalPort;
      // An address the gateway should not have named (loopback, "::" in the
      // IPv4 field, ...) is no outside address; the mapping itself stands.
      m.ExternalIPv4 = UsableExternalIPv4(r->externalIP).value_or("");
      m.LeaseSeconds = ClampLeaseSeconds(r->lifetime, lifetimeSeconds);
      std::copy(nonce.begin(), nonce.end(), m.Nonce.begin());
      return m;
    }
  }
  return fail(fmt::format("网关 {} 无应答", gatewayIPv4));
}

}  // namespace tessaro::network
