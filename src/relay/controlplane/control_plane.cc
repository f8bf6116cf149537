// The control plane's shared pieces: the short-task set, the system's LAN
// probe hooks, name lookups that respect a context, and the pure rules for
// knock ages, punch plans, punch cancellation, publish signatures and the
// merge of two scan results.
#include "relay/controlplane/control_plane.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "base/strings.h"
#include "base/task_group.h"
#include "base/wake_queue.h"
#include "network/address.h"
#include "network/socket_sys.h"

namespace tessaro::relay {

namespace {

constexpr double kKnockAdjustedWindowSec = 120;
constexpr double kKnockRawWindowSec = 300;
constexpr int kPublicFirstRoundTTL = 5;
constexpr int kNeighbourPortsFromRound = 2;

// The IPv4 form of an IPv4-mapped IPv6 address; anything else unchanged.
UDPAddr unmapIPv4(const UDPAddr& a) {
  if (a.ss.ss_family != AF_INET6 || !a.isIPv4()) return a;
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  UDPAddr out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
  sin->sin_family = AF_INET;
  sin->sin_port = sin6->sin6_port;
  std::memcpy(&sin->sin_addr, &sin6->sin6_addr.s6_addr[12], 4);
  out.len = sizeof(sockaddr_in);
  return out;
}

UDPAddr withPort(const UDPAddr& a, uint16_t port) {
  UDPAddr out = a;
  if (out.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.ss)->sin_port = htons(port);
  } else if (out.ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&out.ss)->sin6_port = htons(port);
  }
  return out;
}

// Runs getaddrinfo on a helper thread so that the caller can give up when
// its context ends; the helper owns its inputs and its result slot.
std::vector<UDPAddr> lookupHost(const base::ContextPtr& ctx, const std::string& host, int family) {
  struct lookup {
    base::OneSlot<std::vector<UDPAddr>> done;
  };
  auto state = std::make_shared<lookup>();
  std::thread([state, host, family] {
    network::sys::StartSockets();
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::vector<UDPAddr> found;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        found.push_back(UDPAddr::FromSockaddr(p->ai_addr, p->ai_addrlen));
      }
      freeaddrinfo(res);
    }
    state->done.Offer(std::move(found));
  }).detach();
  auto got = state->done.Receive(ctx ? *ctx : *base::Context::Background());
  return got.value_or(std::vector<UDPAddr>{});
}

}  // namespace

void controlTaskSet::Go(std::string name, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  std::thread([this, name = std::move(name), task = std::move(task)]() mutable {
    base::SetThreadName(name);
    task();
    task = nullptr;  // captured state goes before the set may be destroyed
    std::lock_guard<std::mutex> lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
}

void controlTaskSet::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

lanProbeHooks systemLANProbeHooks() {
  lanProbeHooks h;
  h.activeLAN = [] { return network::ActiveLANIPv4(); };
  h.probeIPs = [](const base::Context& ctx, const discovery::Scanner& s,
                  const std::vector<std::string>& ips) { return s.ProbeIPs(ctx, ips); };
  h.scanSubnet = [](const base::Context& ctx, const discovery::Scanner& s, const std::string& prefix,
                    const std::set<std::string>& skip) { return s.ScanSubnet(ctx, prefix, skip); };
  h.configuredBindInterface = [] { return network::ConfiguredBindInterface(); };
  h.setupUPnP = [](const base::Context& ctx, const network::LANInfo& lan,
                   const std::vector<std::string>& ipv6s,
                   int port) { return network::SetupUPnP(ctx, lan, ipv6s, port); };
  h.lookupIPv4 = [](const base::ContextPtr& ctx, const std::string& host) { return lookupIPv4(ctx, host); };
  h.mapViaGateway = [](const base::Context& ctx, const network::LANInfo& lan, int port,
                       std::vector<std::string>& problems) -> std::optional<network::GatewayMapping> {
    std::string gateway = network::DefaultGatewayIPv4(lan.Interface);
    if (gateway.empty()) {
      auto candidates = network::gatewayCandidates(lan);
      if (candidates.size() < 2) return std::nullopt;  // only the multicast group
      gateway = candidates.front();
    }
    return network::MapViaGateway(ctx, gateway, lan.IP, port, problems);
  };
  return h;
}

knockClockVerdict judgeKnockAge(double rawAgeSec, std::optional<double> offsetSec) {
  knockClockVerdict v;
  v.rawAge = rawAgeSec;
  if (offsetSec) {
    double adjusted = rawAgeSec - *offsetSec;
    if (adjusted > -kKnockAdjustedWindowSec && adjusted < kKnockAdjustedWindowSec) v.pass = true;
  }
  if (rawAgeSec > -kKnockRawWindowSec && rawAgeSec < kKnockRawWindowSec) v.pass = true;
  return v;
}

std::vector<punchSend> planIPv4Punch(const UDPAddr& target, int round, bool loopbackOnly) {
  std::vector<punchSend> out;
  bool isPublic = !loopbackOnly && !network::IsNonPublicIPv4(target.ipString());
  out.push_back(punchSend{target, isPublic && round == 0 ? kPublicFirstRoundTTL : 0});
  if (isPublic && round >= kNeighbourPortsFromRound) {
    uint16_t port = target.port();
    if (port <= 65534) out.push_back(punchSend{withPort(target, uint16_t(port + 1)), 0});
    if (port >= 2) out.push_back(punchSend{withPort(target, uint16_t(port - 1)), 0});
  }
  return out;
}

std::optional<resolvedEndpoint> resolveEndpointUDPAddr(const std::string& hostIn, uint16_t port,
                                                       const std::string& kind) {
  std::string host(base::TrimSpace(hostIn));
  if (host.empty() || port == 0) return std::nullopt;
  if (network::ParseIP(host)) {
    auto a = UDPAddr::FromHostPort(host, port);
    if (!a) return std::nullopt;
    UDPAddr u = unmapIPv4(*a);
    return resolvedEndpoint{u, u.ss.ss_family == AF_INET6};
  }
  int family = kind == profile::kKindIPv6 ? AF_INET6 : AF_INET;
  auto found = lookupHost(base::Context::Background(), host, family);
  if (found.empty()) return std::nullopt;
  UDPAddr u = unmapIPv4(withPort(found.front(), port));
  return resolvedEndpoint{u, u.ss.ss_family == AF_INET6};
}

bool udpAddrEqual(const UDPAddr* a, const UDPAddr* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

void cancelPunchTargets(std::map<std::string, std::set<std::string>>& targets, const UDPAddr& from) {
  if (targets.empty()) return;
  std::string exact = from.String();
  bool v4 = from.isIPv4();
  std::string ip = from.ipString();
  int port = from.port();
  for (auto it = targets.begin(); it != targets.end();) {
    auto& set = it->second;
    if (set.erase(exact) == 0 && v4) {
      for (auto t = set.begin(); t != set.end();) {
        auto hp = network::SplitHostPort(*t);
        auto parsed = hp ? network::ParseIP(hp->host) : std::nullopt;
        if (parsed && parsed->Is4() && parsed->String() == ip && std::abs(int(hp->port) - port) <= 1) {
          t = set.erase(t);
        } else {
          ++t;
        }
      }
    }
    it = set.empty() ? targets.erase(it) : std::next(it);
  }
}

std::vector<std::string> lookupIPv4(const base::ContextPtr& ctx, const std::string& host) {
  if (auto ip = network::ParseIP(host)) {
    if (ip->Is4()) return {ip->String()};
    return {};
  }
  std::vector<std::string> out;
  for (const auto& a : lookupHost(ctx, host, AF_INET)) {
    if (a.isIPv4()) out.push_back(a.ipString());
  }
  return out;
}

publishSignatures buildPublishSignatures(const std::vector<profile::Endpoint>& endpoints, bool hasIPv6) {
  std::vector<std::string> all;
  std::vector<std::string> stable;
  for (const auto& e : endpoints) {
    all.push_back(profile::DisplayAddress(e));
    if (hasIPv6 && e.Kind == profile::kKindExternalIPv4 && !e.Host.empty()) {
      stable.push_back(e.Host + ":*");
    } else {
      stable.push_back(profile::DisplayAddress(e));
    }
  }
  return {base::Join(all, ","), base::Join(stable, ",")};
}

std::vector<discovery::ConsoleInfo> mergeScannedHosts(const std::vector<discovery::ConsoleInfo>& first,
                                                      const std::vector<discovery::ConsoleInfo>& second) {
  if (second.empty()) return first;
  std::map<std::string, discovery::ConsoleInfo> byKey;
  auto put = [&](const discovery::ConsoleInfo& h) {
    std::string key = !h.IP.empty() ? h.IP : base::ToLowerASCII(h.HostID);
    if (key.empty()) return;
    auto it = byKey.find(key);
    if (it != byKey.end() && it->second.State == discovery::kStateReady &&
        h.State != discovery::kStateReady) {
      return;
    }
    byKey[key] = h;
  };
  for (const auto& h : first) put(h);
  for (const auto& h : second) put(h);
  std::vector<discovery::ConsoleInfo> out;
  for (auto& [key, h] : byKey) out.push_back(std::move(h));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return discovery::IPSortKey(a.IP) < discovery::IPSortKey(b.IP);
  });
  return out;
}

}  // namespace tessaro::relay
