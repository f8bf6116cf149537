#include <fmt/format.h>

#include "network/address.h"
#include "network/natpmp.h"
#include "network/router_facts.h"
#include "network/udp.h"

// Windows: the two NAT-PMP exchanges on this layer's UDP sockets, resent
// after 250 ms and then at doubling intervals (as RFC 6886 and libnatpmp
// do) until the wait ends. Only answers from the gateway's NAT-PMP port count.

namespace tessaro::network {

namespace {

constexpr auto kNATPMPFirstResend = std::chrono::milliseconds(250);

// One request and its answer of the given opcode, within the deadline.
std::optional<NATPMPResponse> natpmpExchange(const base::Context& ctx, UDPSocket& sock,
                                             const UDPAddr& gateway, const std::vector<uint8_t>& request,
                                             uint8_t opcode, base::Clock::time_point deadline) {
  // As large as the longest datagram the parser accepts.
  std::vector<uint8_t> buf(1100);
  auto resend = kNATPMPFirstResend;
  while (base::Clock::now() < deadline && !ctx.IsDone()) {
    (void)sock.SendTo(request, gateway);
    // The windows last 250, 500 and 1000 ms, so a 2000 ms wait sends at about 0, 250, 750 and 1750
    // ms, and the deadline cuts the last window to 250 ms.
    auto until = std::min(deadline, base::Clock::now() + resend);
    resend *= 2;
    for (;;) {
      // Recomputed for every datagram, so that stray traffic cannot stretch the window.
      auto left = until - base::Clock::now();
      if (left <= base::Duration::zero()) break;
      auto d = sock.RecvFrom(ctx, buf, left);
      // Leaves only the receive loop; the outer condition then decides between a resend and giving
      // up.
      if (!d) break;
      if (!(d->from.ip == gateway.ip) || d->from.port != gateway.port) continue;
      auto r = ParseNATPMPResponse({buf.data(), d->size});
      // The opcode test matters because both exchanges share the socket: a resent address request
      // may be answered twice, and the second answer can arrive while the mapping is awaited. It
      // is dropped and listening goes on.
      if (r && r->opcode == opcode) return r;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<GatewayMapping> MapWithNATPMP(const base::Context& ctx, const std::string& gatewayIPv4,
                                            const std::string& internalClient, int internalPort,
                                            int externalPort, int lifetimeSeconds, std::string* problem,
                                            base::Duration wait) {
  auto fail = [&](std::string why) -> std::optional<GatewayMapping> {
    if (problem) *problem = "NAT-PMP " + why;
    return std::nullopt;
  };
  auto gw = ParseIP(gatewayIPv4);
  if (!gw || !gw->Is4()) return fail("网关地址无效：" + gatewayIPv4);
  auto sock = ListenUDP4(ctx, ":0");
  if (!sock) return fail(fmt::format("无法初始化：{}", sock.error().Message()));
  UDPAddr to{*gw, kNATPMPPort, 0};
  auto deadline = base::Clock::now() + wait;
  GatewayMapping m;
  m.Protocol = std::string(kProtocolNATPMP);
  m.Gateway = gatewayIPv4;
  m.InternalClient = internalClient;
  m.InternalPort = internalPort;
  auto addr =
      natpmpExchange(ctx, *sock, to, BuildNATPMPPublicAddressRequest(), kNATPMPOpPublicAddress, deadline);
  if (!addr) return fail(fmt::format("网关 {} 无应答或拒绝：{}", gatewayIPv4, "无应答"));
  if (addr->resultCode != 0) {
    return fail(fmt::format("网关 {} 无应答或拒绝：{}", gatewayIPv4, NATPMPResultText(addr->resultCode)));
  }
  m.ExternalIPv4 = UsableExternalIPv4(IP::FromIPv4(addr->publicAddress).String()).value_or("");
  auto map = natpmpExchange(ctx, *sock, to,
                            BuildNATPMPMapRequest(uint16_t(internalPort), uint16_t(externalPort),
                                                  uint32_t(std::max(0, lifetimeSeconds))),
                            kNATPMPOpMapUDP, deadline);
  if (!map) return fail(fmt::format("映射被网关 {} 拒绝：{}", gatewayIPv4, "无应答"));
  if (map->resultCode != 0) {
    return fail(fmt::format("映射被网关 {} 拒绝：{}", gatewayIPv4, NATPMPResultText(map->resultCode)));
  }
  if (map->internalPort != uint16_t(internalPort)) return fail("网关回答了别的请求");
  m.ExternalPort = map->mappedPort;
  m.LeaseSeconds = ClampLeaseSeconds(map->lifetime, lifetimeSeconds);
  if (lifetimeSeconds > 0 && (m.ExternalPort == 0 || m.LeaseSeconds == 0)) return fail("网关未给出映射");
  return m;
}

}  // namespace tessaro::network
