// The refresh rounds, the UPnP round, the mapping upkeep and the maintenance
// task (reachability.h).
#include "relay/controlplane/reachability.h"

#include <algorithm>

#include "base/strings.h"
#include "base/wake_fd.h"
#include "network/address.h"
#include "platform/firewall.h"
#include "relay/diagnostics/health.h"

namespace tessaro::relay {

namespace {

constexpr int kMaxGlobalIPv6 = 6;
constexpr auto kUPnPInterval = std::chrono::minutes(30);
constexpr auto kSTUNTimeout = std::chrono::milliseconds(1800);
constexpr auto kRemoveMappingsLimit = std::chrono::milliseconds(1500);
constexpr auto kRecoveryDelayStart = std::chrono::seconds(2);
constexpr auto kRecoveryDelayCeiling = std::chrono::seconds(15);
constexpr auto kHostAdRepublishInterval = std::chrono::hours(6);
constexpr int kTicksPerSweep = 4;
constexpr int kSweepsPerFullScan = 5;
// The refresh line's interface when no LAN interface was ever found.
constexpr const char* kNoInterfaceText = "未找到";

std::string boolText(bool b) { return b ? "true" : "false"; }

void logSocketChanges(ReachabilityHost& host, bool recovered, std::pair<int, int> changes, size_t activeCount,
                      uint16_t port) {
  if (recovered) host.ReachLog(fmt::format("IPv4 监听套接字已自动恢复（UDP {}）", port), LogLevel::Info);
  if (changes.first > 0 || changes.second > 0) {
    host.ReachLog(fmt::format("IPv6 监听更新：新增 {} 个，移除过期 {} 个（共 {} 个）", changes.first,
                              changes.second, activeCount),
                  LogLevel::Info);
  }
}

}  // namespace

Reachability::Reachability(ReachabilityHost& host, StunProbe& stun) : host_(host), stun_(stun) {}

void Reachability::SetHooks(const lanProbeHooks& hooks) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.setupUPnP = hooks.setupUPnP;
  hooks_.mapViaGateway = hooks.mapViaGateway;
}

void Reachability::BeginRun() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastRefreshAt_.reset();
  }
  recoveryPending_ = false;
  recoveryCh_.TryTake();
}

std::optional<base::MonoTime> Reachability::LastRefreshAt() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastRefreshAt_;
}

void Reachability::TriggerNetworkRecovery() {
  recoveryPending_ = true;
  recoveryCh_.Signal();
}

std::optional<StunProbe::Result> Reachability::querySTUN(const base::ContextPtr& ctx,
                                                         base::Duration timeout) {
  relaySocketPtr sock = host_.IPv4Socket();
  if (!sock) return std::nullopt;
  return stun_.Probe(ctx, sock, timeout);
}

std::optional<StunProbe::Result> Reachability::QuerySTUN(const base::ContextPtr& ctx,
                                                         base::Duration timeout) {
  std::lock_guard<std::mutex> refreshLock(refreshMu_);
  return querySTUN(ctx, timeout);
}

Reachability::upnpRound Reachability::runUPnPRound(const base::ContextPtr& ctx, const network::LANInfo& lan,
                                                   const std::vector<std::string>& ipv6, uint16_t port) {
  if (!ctx) return {};
  lanProbeHooks hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hooks.setupUPnP = hooks_.setupUPnP;
    hooks.mapViaGateway = hooks_.mapViaGateway;
  }
  auto r = hooks.setupUPnP(*ctx, lan, ipv6, port);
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
  if (!r.IPv4Mapped && hooks.mapViaGateway) {
    std::vector<std::string> problems;
    if (auto m = hooks.mapViaGateway(*ctx, lan, port, problems)) {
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

void Reachability::RefreshEndpoints(const base::ContextPtr& ctx, bool force) {
  if (!ctx || ctx->IsDone()) return;
  std::lock_guard<std::mutex> refreshLock(refreshMu_);
  auto addrs = network::GlobalIPv6Addresses(kMaxGlobalIPv6);
  auto ifaceMap = network::GlobalIPv6InterfaceMap().value_or(std::map<std::string, std::string>{});
  auto lan = network::ActiveLANIPv4();
  bool tun = network::IsTUNProxyActive();

  auto run = host_.ReachRunFacts();
  if (!run) return;
  uint16_t port = run->port;
  bool recovered = host_.EnsureIPv4Socket(lan ? lan->Interface : "");
  std::pair<int, int> changes = host_.BindIPv6Addresses(addrs, port, ifaceMap);
  std::vector<std::string> active = host_.BoundIPv6Addresses(addrs);
  bool upnpDue;
  std::string stunAtLastRound;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = base::MonoNow();
    const NetworkFacts& net = run->facts;
    upnpDue = force || !lastUPnPRefresh_ || (lan && lan->IP != net.lanIPv4) ||
              now - *lastUPnPRefresh_ >= kUPnPInterval || (net.upnpIPv6Pinhole && active != ipv6AtLastUPnP_);
    stunAtLastRound = stunIPAtLastUPnP_;
  }
  auto stun = querySTUN(ctx, kSTUNTimeout);
  // A public address other than the one of the last round (an ISP re-dial,
  // a router reboot) makes the router's WAN address and mapping stale.
  if (stun && stun->ip != stunAtLastRound) upnpDue = true;
  upnpRound upnp;
  bool upnpRan = false;
  if (upnpDue && lan) {
    upnp = runUPnPRound(run->stop, *lan, active, port);
    upnpRan = true;
  }
  // Whether the host firewall lets the port in; unknown when it cannot tell.
  std::optional<bool> firewall =
      run->checkFirewall && port != 0 ? platform::QueryFirewallRule(port) : std::nullopt;

  std::vector<std::string> problems;
  if (upnpRan) {
    std::lock_guard<std::mutex> lock(mu_);
    if (upnp.problems != lastUPnPProblems_) problems = upnp.problems;
  }
  active = host_.BoundIPv6Addresses(addrs);
  std::string lastSummary;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastSummary = lastNetSummary_;
  }
  std::string line;
  std::string sig;
  bool changed = false;
  bool unreachable = false;
  bool addressMoved = false;
  size_t activeCount = active.size();
  bool running = host_.UpdateFacts([&](NetworkFacts& net) {
    if (!upnpRan) {
      upnp.wanIPv4 = net.routerWANIPv4;
      upnp.wanHidden = net.routerWANHidden;
      upnp.ipv4Mapped = net.upnpIPv4Mapped;
      upnp.ipv6Pinhole = net.upnpIPv6Pinhole;
    } else {
      applyUPnPRound(upnp, net);
    }
    std::string ext = stun ? stun->ip : upnp.wanIPv4;
    bool doubleNAT = DoubleNATFromFacts(upnp.wanIPv4, upnp.wanHidden, stun ? stun->ip : std::string());
    net.globalIPv6s = active;
    std::string forced = network::ConfiguredBindInterface();
    if (lan) {
      net.lanInterface = lan->Interface;
      net.lanIPv4 = lan->IP;
      net.lanNetmask = lan->Netmask;
    } else if (!forced.empty()) {
      net.lanInterface.clear();
      net.lanIPv4.clear();
      net.lanNetmask.clear();
    }
    addressMoved = !net.externalIPv4.empty() && !ext.empty() && ext != net.externalIPv4;
    net.externalIPv4 = ext;
    net.stunExternalPort = stun ? stun->port : 0;
    net.natSymmetric = stun ? stun->symmetric : false;
    net.isDoubleNAT = doubleNAT;
    net.tunProxyActive = tun;
    if (firewall) {
      net.firewallKnown = true;
      net.firewallAllowed = *firewall;
    }

    std::string iface = net.lanInterface;
    if (iface.empty()) iface = forced.empty() ? kNoInterfaceText : forced + "(未就绪)";
    std::string stunText = stun ? fmt::format("{}:{}", stun->ip, stun->port) : "失败";
    line = fmt::format("网络刷新：网卡 {}，活跃 IPv6 {} 个，STUN={}", iface, activeCount, stunText);
    if (!net.routerWANIPv4.empty()) line += "，路由器 WAN=" + net.routerWANIPv4;
    if (net.upnpIPv4Mapped && net.mappingProtocol == network::kProtocolUPnP) {
      line += net.mappedExternalPort == port
                  ? std::string("，UPnP 映射成功")
                  : fmt::format("，UPnP 映射成功（外部端口 {}）", net.mappedExternalPort);
    } else if (net.upnpIPv4Mapped) {
      line += fmt::format("，{} 映射成功（外部端口 {}）", net.mappingProtocol, net.mappedExternalPort);
    }
    if (net.isDoubleNAT) line += "（双层 NAT：建议优先使用 IPv6 或路由器转发端口）";
    sig = fmt::format("iface={}|v6={}|stun={}|wan={}|upnp={}|double={}", iface, activeCount,
                      stun ? stun->ip : std::string("none"), net.routerWANIPv4, boolText(net.upnpIPv4Mapped),
                      boolText(net.isDoubleNAT));
    changed = force || sig != lastSummary;
    // Neither IPv6, nor a public address, nor a mapping: a phone away from
    // home cannot reach the relay.
    unreachable = activeCount == 0 && !stun && !net.upnpIPv4Mapped;
    return true;
  });
  if (!running) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = base::MonoNow();
    if (upnpRan) {
      lastUPnPRefresh_ = now;
      stunIPAtLastUPnP_ = stun ? stun->ip : std::string();
      ipv6AtLastUPnP_ = active;
      lastUPnPProblems_ = upnp.problems;
    }
    if (changed) lastNetSummary_ = sig;
    lastRefreshAt_ = now;
  }
  logSocketChanges(host_, recovered, changes, activeCount, port);
  if (changed) host_.ReachLog(line, unreachable ? LogLevel::Warning : LogLevel::Info);
  for (const auto& p : problems) host_.ReachLog(p, LogLevel::Warning);
  if (upnpRan) reportMappingRound(upnp);
  if (addressMoved) {
    host_.PublicAddressMoved();
    return;
  }
  host_.PublishEndpoints(false);
}

void Reachability::SyncLocalBindings(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone()) return;
  std::lock_guard<std::mutex> refreshLock(refreshMu_);
  auto addrs = network::GlobalIPv6Addresses(kMaxGlobalIPv6);
  auto ifaceMap = network::GlobalIPv6InterfaceMap().value_or(std::map<std::string, std::string>{});
  auto lan = network::ActiveLANIPv4();
  auto run = host_.ReachRunFacts();
  if (!run || run->loopbackOnly) return;
  uint16_t port = run->port;
  bool recovered = host_.EnsureIPv4Socket(lan ? lan->Interface : "");
  std::pair<int, int> changes = host_.BindIPv6Addresses(addrs, port, ifaceMap);
  auto active = host_.BoundIPv6Addresses(addrs);
  bool changed = false;
  bool running = host_.UpdateFacts([&](NetworkFacts& net) {
    if (lan) {
      if (lan->IP != net.lanIPv4 || lan->Interface != net.lanInterface || lan->Netmask != net.lanNetmask) {
        net.lanInterface = lan->Interface;
        net.lanIPv4 = lan->IP;
        net.lanNetmask = lan->Netmask;
        changed = true;
      }
    } else if (!network::ConfiguredBindInterface().empty() &&
               (!net.lanIPv4.empty() || !net.lanInterface.empty())) {
      net.lanInterface.clear();
      net.lanIPv4.clear();
      net.lanNetmask.clear();
      changed = true;
    }
    if (recovered || changes.first > 0 || changes.second > 0 || active != net.globalIPv6s) changed = true;
    net.globalIPv6s = active;
    return changed;
  });
  if (!running) return;
  logSocketChanges(host_, recovered, changes, active.size(), port);
  if (changed) {
    host_.PublishEndpoints(false);
    host_.ReachChanged();
  }
}

void Reachability::applyUPnPRound(const upnpRound& upnp, NetworkFacts& net) {
  net.routerWANIPv4 = upnp.wanIPv4;
  net.routerWANHidden = upnp.wanHidden;
  net.upnpIPv4Mapped = upnp.ipv4Mapped;
  net.upnpIPv6Pinhole = upnp.ipv6Pinhole;
  net.routerDescription = upnp.routerDescription;
  net.mappedExternalPort = uint16_t(upnp.held.ExternalPort());
  net.mappingProtocol = upnp.held.Protocol();
  portMappings_->Adopt(upnp.held, base::MonoNow());
}

void Reachability::renewPortMappings(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone() || !portMappings_->RenewalDue(base::MonoNow())) return;
  std::vector<std::string> problems;
  std::string protocol;
  if (auto run = host_.ReachRunFacts()) protocol = std::string(run->facts.mappingProtocol);
  bool kept = portMappings_->RenewDue(*ctx, base::MonoNow(), problems);
  for (const auto& p : problems) host_.ReachLog("端口映射续期失败：" + p, LogLevel::Warning);
  if (kept) return;
  if (!protocol.empty()) host_.ReachState(MappingLostStateLine(protocol));
  // The router forgot the mapping or gave it away: a new round finds out
  // what holds now, session or not.
  std::lock_guard<std::mutex> refreshLock(refreshMu_);
  rerunUPnPRound(ctx);
}

void Reachability::reopenPinholesIfIPv6Moved(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone()) return;
  std::lock_guard<std::mutex> refreshLock(refreshMu_);
  auto run = host_.ReachRunFacts();
  if (!run || run->loopbackOnly || !run->facts.upnpIPv6Pinhole) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (run->facts.globalIPv6s == ipv6AtLastUPnP_) return;
  }
  rerunUPnPRound(ctx);
}

void Reachability::rerunUPnPRound(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone()) return;
  std::optional<network::LANInfo> lan = network::ActiveLANIPv4();
  auto run = host_.ReachRunFacts();
  if (!run || !lan) return;
  std::vector<std::string> active = run->facts.globalIPv6s;
  upnpRound upnp = runUPnPRound(run->stop, *lan, active, run->port);
  bool running = host_.UpdateFacts([&](NetworkFacts& net) {
    applyUPnPRound(upnp, net);
    net.isDoubleNAT = DoubleNATFromFacts(net.routerWANIPv4, net.routerWANHidden,
                                         net.stunExternalPort != 0 ? net.externalIPv4 : "");
    return true;
  });
  if (!running) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastUPnPRefresh_ = base::MonoNow();
    ipv6AtLastUPnP_ = active;
  }
  reportMappingRound(upnp);
  host_.PublishEndpoints(false);
  host_.ReachChanged();
}

void Reachability::reportMappingRound(const upnpRound& upnp) {
  host_.ReachState(MappingRoundStateLine(upnp.ipv4Mapped, std::string(upnp.held.Protocol()),
                                         upnp.held.ExternalPort(), upnp.problems));
}

void Reachability::refreshIfPublicAddressChanged(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone()) return;
  auto run = host_.ReachRunFacts();
  if (!run || run->loopbackOnly) return;
  std::string known;
  {
    std::lock_guard<std::mutex> lock(mu_);
    known = stunIPAtLastUPnP_;
  }
  // One STUN probe at a time: the refresh takes the same lock for its own.
  auto stun = QuerySTUN(ctx, kSTUNTimeout);
  // The session itself goes on over the sockets; only the facts (and what
  // is advertised) follow the new address.
  if (stun && stun->ip != known) RefreshEndpoints(ctx, false);
}

void Reachability::RemovePortMappings() {
  // The router is on the LAN: a short wait is enough, and Stop must not hang.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRemoveMappingsLimit);
  portMappings_->RemoveAll(*ctx);
  cancel();
}

void Reachability::MaintenanceLoop(const base::ContextPtr& stop) {
  int tick = 0;
  base::Duration recoveryDelay = kRecoveryDelayStart;
  auto nextTick = base::MonoNow() + kMaintenanceTick;
  base::sys::PollEntry fds[2] = {{recoveryCh_.Fd(), base::kPollIn, 0}, {stop->Done(), base::kPollIn, 0}};
  std::string pollError;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - base::MonoNow());
    fds[0].revents = fds[1].revents = 0;
    (void)base::sys::PollFds(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())), &pollError);
    if (stop->IsDone()) return;
    if (fds[0].revents != 0 && recoveryCh_.TryTake()) {
      if (stop->WaitFor(recoveryDelay)) return;
      recoveryPending_ = false;
      if (!host_.ReachRunFacts()) return;
      if (host_.SessionCount() == 0) {
        RefreshEndpoints(stop, true);
      } else {
        SyncLocalBindings(stop);
      }
      relaySocketPtr v4 = host_.IPv4Socket();
      if (v4 && !v4->isClosed()) {
        recoveryDelay = kRecoveryDelayStart;
      } else {
        recoveryDelay = std::min<base::Duration>(recoveryDelay * 2, kRecoveryDelayCeiling);
      }
      continue;
    }
    if (base::MonoNow() < nextTick) continue;
    nextTick = base::MonoNow() + kMaintenanceTick;

    bool pending = recoveryPending_.exchange(false);
    auto run = host_.ReachRunFacts();
    if (!run) return;
    size_t count = host_.SessionCount();
    relaySocketPtr v4 = host_.IPv4Socket();
    bool v4Broken = !v4 || v4->isClosed();
    const std::vector<std::string>& oldV6 = run->facts.globalIPv6s;
    const std::string& oldLANIP = run->facts.lanIPv4;
    const std::string& oldLANIface = run->facts.lanInterface;
    bool adDue = host_.AdvertisementQuietFor(kHostAdRepublishInterval);
    bool noHosts = host_.NoConsolesKnown();
    ++tick;
    if (count == 0) {
      if (pending || v4Broken) {
        RefreshEndpoints(stop, true);
      } else if (tick % kTicksPerSweep != 0) {
        auto nowV6 = network::GlobalIPv6Addresses(kMaxGlobalIPv6);
        auto lan = network::ActiveLANIPv4();
        std::string nowIP = lan ? lan->IP : "";
        std::string nowIface = lan ? lan->Interface : "";
        if (nowIP != oldLANIP || nowIface != oldLANIface) {
          RefreshEndpoints(stop, true);
        } else if (nowV6 != oldV6) {
          RefreshEndpoints(stop, oldV6.empty() && !nowV6.empty());
        }
      } else {
        bool full = noHosts || (tick / kTicksPerSweep) % kSweepsPerFullScan == 0;
        host_.ScanConsoles(full);
        RefreshEndpoints(stop, false);
      }
    } else {
      // A session whose relay address went away ends after 30 s of silence,
      // well before the next sweep: the phone can follow only once the new
      // address has a socket and is advertised. So a changed IPv6 list is
      // taken up at this tick, and each tick asks STUN whether the public
      // IPv4 address moved (which also reopens the knock stream, whose
      // connection went with the old address).
      if (pending || v4Broken || tick % kTicksPerSweep == 0 ||
          network::GlobalIPv6Addresses(kMaxGlobalIPv6) != oldV6) {
        SyncLocalBindings(stop);
      }
      // The router's pinholes follow the addresses, as the sockets did.
      reopenPinholesIfIPv6Moved(stop);
      refreshIfPublicAddressChanged(stop);
    }
    if (adDue) host_.PublishEndpoints(true);
    renewPortMappings(stop);
  }
}

}  // namespace tessaro::relay
