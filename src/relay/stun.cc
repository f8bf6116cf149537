// The relay's STUN probe over its own IPv4 socket and the UPnP round of the
// full refresh. The probe must go out from the relay socket itself, since
// only that socket's NAT mapping is worth advertising; its answers arrive on
// the socket's read loop and are matched here against the probe waiting.
#include "network/stun.h"

#include "base/wake_queue.h"
#include "relay/diagnostics/health.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

std::optional<RelayServer::stunResult> RelayServer::querySTUNViaBoundSocket(const base::ContextPtr& ctx,
                                                                            base::Duration timeout) {
  relaySocketPtr sock;
  {
    std::lock_guard<std::mutex> lock(mu);
    sock = dataPlane->IPv4Socket();
    if (!sock || !isRunning) return std::nullopt;
  }
  return stunProbe->Probe(ctx, sock, timeout);
}

RelayServer::upnpRound RelayServer::runUPnPRound(const network::LANInfo& lan,
                                                 const std::vector<std::string>& ipv6, uint16_t port) {
  base::ContextPtr ctx;
  {
    std::lock_guard<std::mutex> lock(mu);
    ctx = stopCtx;
  }
  if (!ctx) return {};
  auto r = lanHooks.setupUPnP(*ctx, lan, ipv6, port);
  upnpRound out{r.RouterWANIPv4,
                r.RouterWANHidden,
                r.IPv4Mapped,
                r.IPv6Pinhole,
                SanitizeRouterModel(r.FriendlyName),
                {},
                r.Problems};
  out.held.UPnP = r.Mapping;
  out.held.Pinholes = r.Pinholes;
  // Routers without UPnP IGD often speak PCP or NAT-PMP.
  if (!r.IPv4Mapped && lanHooks.mapViaGateway) {
    std::vector<std::string> problems;
    if (auto m = lanHooks.mapViaGateway(*ctx, lan, port, problems)) {
      out.ipv4Mapped = true;
      if (out.wanIPv4.empty() && !m->ExternalIPv4.empty()) {
        out.wanIPv4 = m->ExternalIPv4;
        out.wanHidden = false;
      }
      out.held.Gateway = m;
    } else {
      out.problems.insert(out.problems.end(), problems.begin(), problems.end());
    }
  }
  return out;
}

}  // namespace tessaro::relay
