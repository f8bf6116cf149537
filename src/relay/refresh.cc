// The upkeep of the relay's per-address IPv6 sockets: which addresses have
// one, binding the new ones and closing those of addresses that went.
#include <algorithm>
#include <set>

#include "network/address.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

std::pair<int, int> RelayServer::syncIPv6BindingsLocked(
    const std::vector<std::string>& addrs, uint16_t port,
    const std::map<std::string, std::string>& ifaceByAddr) {
  if (!isRunning || !stopCtx) return {0, 0};
  int added = 0;
  int removed = 0;
  std::set<std::string> wanted(addrs.begin(), addrs.end());
  for (auto it = ipv6Socks.begin(); it != ipv6Socks.end();) {
    if (wanted.count(it->first) == 0 || !it->second || it->second->isClosed()) {
      if (it->second) (void)it->second->closeOnce();
      it = ipv6Socks.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  for (const auto& addr : addrs) {
    auto it = ipv6Socks.find(addr);
    if (it != ipv6Socks.end() && it->second && !it->second->isClosed()) continue;
    // Sockets are bound per address, so the interface behind it needs no
    // separate binding here.
    (void)ifaceByAddr;
    auto sock = listenUDP6Relay(network::JoinHostPort(addr, port), addr);
    if (!sock) continue;
    // A socket that no read loop serves is not kept.
    if (!startRelaySocketLoopLocked(*sock)) {
      (void)(*sock)->closeOnce();
      continue;
    }
    ipv6Socks[addr] = *sock;
    ++added;
  }
  return {added, removed};
}

std::vector<std::string> RelayServer::activeBoundIPv6sLocked(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  if (ipv6Socks.empty()) return out;
  std::set<std::string> seen;
  auto open = [&](const std::string& a) {
    auto it = ipv6Socks.find(a);
    return it != ipv6Socks.end() && it->second && !it->second->isClosed();
  };
  for (const auto& a : addrs) {
    if (seen.count(a) || !open(a)) continue;
    seen.insert(a);
    out.push_back(a);
  }
  std::vector<std::string> rest;
  for (const auto& [a, s] : ipv6Socks) {
    if (!seen.count(a) && s && !s->isClosed()) rest.push_back(a);
  }
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace tessaro::relay
