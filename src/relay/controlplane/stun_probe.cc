// The STUN probe over the relay's own socket.
#include "relay/controlplane/stun_probe.h"

#include <array>
#include <map>

#include "base/wake_queue.h"
#include "network/stun.h"
#include "relay/controlplane/control_plane.h"

namespace tessaro::relay {

// One probe in progress; guarded by the probe's mu_.
struct StunProbe::waiter {
  // "ip:port" of each server asked -> the transaction ID sent to it.
  std::map<std::string, network::STUNTransactionID> pending;
  // Mapped addresses in arrival order.
  std::vector<std::pair<std::string, uint16_t>> seen;
  base::OneSlot<Result> doneCh;
  bool sent = false;
};

namespace {

// The first answer's mapping; symmetric when the answers saw more than one port.
StunProbe::Result resultOf(const std::vector<std::pair<std::string, uint16_t>>& seen) {
  StunProbe::Result r;
  r.ip = seen.front().first;
  r.port = seen.front().second;
  for (const auto& s : seen) {
    if (s.second != r.port) r.symmetric = true;
  }
  return r;
}

}  // namespace

void StunProbe::SetServers(std::vector<network::HostPort> servers) {
  std::lock_guard<std::mutex> lock(mu_);
  servers_ = std::move(servers);
}

void StunProbe::SetLookup(Lookup lookup) {
  std::lock_guard<std::mutex> lock(mu_);
  lookup_ = std::move(lookup);
}

std::optional<StunProbe::Result> StunProbe::Probe(const base::ContextPtr& ctx, const relaySocketPtr& sock,
                                                  base::Duration timeout) {
  if (!ctx || !sock) return std::nullopt;
  auto w = std::make_shared<waiter>();
  std::vector<network::HostPort> servers;
  Lookup lookup;
  {
    std::lock_guard<std::mutex> lock(mu_);
    servers = servers_;
    lookup = lookup_;
    current_ = w;
  }
  if (!lookup) lookup = lookupIPv4;
  struct detach {
    StunProbe* p;
    std::shared_ptr<waiter> w;
    ~detach() {
      std::lock_guard<std::mutex> lock(p->mu_);
      if (p->current_ == w) p->current_.reset();
    }
  } detachOnExit{this, w};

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
      std::lock_guard<std::mutex> lock(mu_);
      w->pending[to->String()] = req.transactionID;
    }
    requests.push_back({*to, req.packet});
  }
  if (requests.empty()) return std::nullopt;
  for (const request& r : requests) (void)sock->send(r.packet, r.to);
  auto result = w->doneCh.Receive(*ctx, timeout);
  if (!result) {
    std::lock_guard<std::mutex> lock(mu_);
    if (w->seen.empty()) return std::nullopt;
    result = resultOf(w->seen);
  }
  return result;
}

void StunProbe::Deliver(base::ByteView packet, const UDPAddr& from) {
  std::lock_guard<std::mutex> lock(mu_);
  auto w = current_;
  if (!w) return;
  auto it = w->pending.find(from.String());
  if (it == w->pending.end()) return;
  network::STUNTransactionID txid = it->second;
  w->pending.erase(it);
  auto mapped = network::ParseSTUNMappedAddress(packet, txid);
  if (!mapped) return;
  w->seen.emplace_back(mapped->ip, mapped->port);
  if (w->pending.empty() && !w->sent) {
    w->sent = true;
    w->doneCh.Offer(resultOf(w->seen));
  }
}

}  // namespace tessaro::relay
