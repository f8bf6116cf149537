#include <arpa/inet.h>
#include <fmt/format.h>
#include <natpmp.h>
#include <poll.h>

#include "network/address.h"
#include "network/natpmp.h"
#include "network/router_facts.h"

namespace tessaro::network {

namespace {

// Waits for the answer to the pending request, resending as libnatpmp
// schedules it, until the wait ends or the context does.
int awaitAnswer(const base::Context& ctx, natpmp_t& n, natpmpresp_t& resp, base::Clock::time_point deadline) {
  for (;;) {
    int r = readnatpmpresponseorretry(&n, &resp);
    // Anything but TRYAGAIN is final: an answer was read, or the library reports a negative error,
    // which includes a refusal by the gateway.
    if (r != NATPMP_TRYAGAIN) return r;
    timeval tv{};
    getnatpmprequesttimeout(&n, &tv);
    auto slice = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    // A passed deadline and a cancelled context both borrow this libnatpmp code, so callers need
    // to test only for r < 0.
    if (left <= std::chrono::milliseconds::zero() || ctx.IsDone()) return NATPMP_ERR_RECVFROM;
    pollfd fds[2] = {{n.s, POLLIN, 0}, {ctx.Done(), POLLIN, 0}};
    // Sleeps until the next resend or the deadline, whichever is nearer: with 250 ms to the resend
    // and 100 ms left, it waits 100 ms. The floor of 1 ms matters because a resend that is already
    // due can give zero or less, and poll treats a negative timeout as endless.
    poll(fds, 2, int(std::max<int64_t>(1, std::min(slice, left).count())));
  }
}

// libnatpmp's error in the program's own words (its own texts are English
// and would end up inside the log's lines).
std::string errorWords(int r) {
  switch (r) {
    case NATPMP_ERR_RECVFROM:
      return "无应答";
    case NATPMP_ERR_SOCKETERROR:
    case NATPMP_ERR_FCNTLERROR:
    case NATPMP_ERR_CONNECTERR:
    case NATPMP_ERR_SENDERR:
      return "无法发送请求";
    case NATPMP_ERR_CANNOTGETGATEWAY:
      return "找不到网关";
    case NATPMP_ERR_NOGATEWAYSUPPORT:
      return "网关不支持 NAT-PMP";
    case NATPMP_ERR_WRONGPACKETSOURCE:
      return "回答并非来自网关";
    case NATPMP_ERR_UNSUPPORTEDVERSION:
      return "网关不支持此版本";
    case NATPMP_ERR_UNSUPPORTEDOPCODE:
      return "网关不支持此请求";
    case NATPMP_ERR_NOTAUTHORIZED:
      return "网关未允许映射";
    case NATPMP_ERR_NETWORKFAILURE:
      return "网关尚未连上外网";
    case NATPMP_ERR_OUTOFRESOURCES:
      return "网关的映射已满";
    default:
      return fmt::format("错误码 {}", r);
  }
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
  in_addr gw{};
  if (inet_pton(AF_INET, gatewayIPv4.c_str(), &gw) != 1) return fail("网关地址无效：" + gatewayIPv4);
  natpmp_t n{};
  if (int r = initnatpmp(&n, 1, gw.s_addr); r < 0) return fail(fmt::format("无法初始化：{}", errorWords(r)));
  auto deadline = base::Clock::now() + wait;
  GatewayMapping m;
  m.Protocol = std::string(kProtocolNATPMP);
  m.Gateway = gatewayIPv4;
  m.InternalClient = internalClient;
  m.InternalPort = internalPort;
  natpmpresp_t resp{};
  int r = sendpublicaddressrequest(&n);
  if (r >= 0) r = awaitAnswer(ctx, n, resp, deadline);
  if (r >= 0 && resp.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &resp.pnu.publicaddress.addr, text, sizeof(text));
    m.ExternalIPv4 = UsableExternalIPv4(text).value_or("");
  } else if (r < 0) {
    closenatpmp(&n);
    return fail(fmt::format("网关 {} 无应答或拒绝：{}", gatewayIPv4, errorWords(r)));
  }
  r = sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, uint16_t(internalPort), uint16_t(externalPort),
                                uint32_t(lifetimeSeconds));
  if (r >= 0) r = awaitAnswer(ctx, n, resp, deadline);
  closenatpmp(&n);
  if (r < 0) return fail(fmt::format("映射被网关 {} 拒绝：{}", gatewayIPv4, errorWords(r)));
  if (resp.type != NATPMP_RESPTYPE_UDPPORTMAPPING) return fail("网关回答了别的请求");
  m.ExternalPort = resp.pnu.newportmapping.mappedpublicport;
  m.LeaseSeconds = ClampLeaseSeconds(resp.pnu.newportmapping.lifetime, lifetimeSeconds);
  if (lifetimeSeconds > 0 && (m.ExternalPort == 0 || m.LeaseSeconds == 0)) return fail("网关未给出映射");
  return m;
}

}  // namespace tessaro::network
