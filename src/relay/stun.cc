// The relay's STUN probe over its own IPv4 socket and the UPnP round of the
// full refresh. The probe must go out from the relay socket itself, since
// only that socket's NAT mapping is worth advertising; its answers arrive on
// the socket's read loop and are matched here against the probe waiting.
#include "network/stun.h"

#include "base/wake_queue.h"
#include "relay/diagnostics/health.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

// One STUN probe in progress; guarded by the relay's mu.
struct stunProbeWaiter {
  // "ip:port" of each server asked -> the transaction ID sent to it.
  std::map<std::string, network::STUNTransactionID> pending;
  // Mapped addresses in arrival order.
  std::vector<std::pair<std::string, uint16_t>> seen;
  base::OneSlot<network::STUNResult> doneCh;
  bool sent = false;
};

namespace {

// The first answer's mapping; symmetric when the answers saw more than one port.
network::STUNResult resultOf(const std::vector<std::pair<std::string, uint16_t>>& seen) {
  network::STUNResult r;
  r.IP = seen.front().first;
  r.Port = seen.front().second;
  for (const auto& s : seen) {
    if (s.second != r.Port) r.Symmetric = true;
  }
  return r;
}

}  // namespace

std::optional<RelayServer::stunResult> RelayServer::querySTUNViaBoundSocket(const base::ContextPtr& ctx,
                                                                            base::Duration timeout) {
  if (!ctx) return std::nullopt;
  auto waiter = std::make_shared<stunProbeWaiter>();
  relaySocketPtr sock;
  std::vector<network::HostPort> servers;
  std::function<std::vector<std::string>(const base::ContextPtr&, const std::string&)> lookup;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!ipv4Sock || !isRunning) return std::nullopt;
    sock = ipv4Sock;
    servers = stunServers;
    stunWaiter = waiter;
    lookup = lanHooks.lookupIPv4;
  }
  if (!lookup) lookup = lookupIPv4;
  struct detach {
    RelayServer* r;
    std::shared_ptr<stunProbeWaiter> w;
    ~detach() {
      std::lock_guard<std::mutex> lock(r->mu);
      if (r->stunWaiter == w) r->stunWaiter.reset();
    }
  } detachOnExit{this, waiter};

  // Every server enters the pending set before the first request leaves: an
  // answer that beat a later server's lookup would otherwise complete the
  // probe with a single mapping, and a symmetric NAT would go unseen.
  struct request {
    UDPAddr to;
    std::array<uint8_t, network::kSTUNHeaderSize> packet;
  };
  std::vector<request> requests;
  for (const auto& server : servers) {
    auto ips = lookup(ctx, server.host);
    if (ips.empty()) continue;
    auto to = UDPAddr::FromHostPort(ips.front(), server.port);
    if (!to) continue;
    auto req = network::BuildSTUNBindingRequest();
    {
      std::lock_guard<std::mutex> lock(mu);
      waiter->pending[to->String()] = req.transactionID;
    }
    requests.push_back({*to, req.packet});
  }
  if (requests.empty()) return std::nullopt;
  for (const request& r : requests) (void)sock->send(r.packet, r.to);
  auto result = waiter->doneCh.Receive(*ctx, timeout);
  if (!result) {
    std::lock_guard<std::mutex> lock(mu);
    if (waiter->seen.empty()) return std::nullopt;
    result = resultOf(waiter->seen);
  }
  return stunResult{result->IP, result->Port, result->Symmetric};
}

void RelayServer::deliverSTUNAnswer(base::ByteView packet, const UDPAddr& from) {
  std::lock_guard<std::mutex> lock(mu);
  auto waiter = stunWaiter;
  if (!waiter) return;
  auto it = waiter->pending.find(from.String());
  if (it == waiter->pending.end()) return;
  network::STUNTransactionID txid = it->second;
  waiter->pending.erase(it);
  auto mapped = network::ParseSTUNMappedAddress(packet, txid);
  if (!mapped) return;
  waiter->seen.emplace_back(mapped->ip, mapped->port);
  if (waiter->pending.empty() && !waiter->sent) {
    waiter->sent = true;
    waiter->doneCh.Offer(resultOf(waiter->seen));
  }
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
