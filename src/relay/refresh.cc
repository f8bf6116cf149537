// The relay's picture of its own network position: the full and the light
// refresh, the upkeep of the per-address IPv6 sockets and the pairing
// profile built from it all.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "network/address.h"
#include "network/interfaces.h"
#include "platform/firewall.h"
#include "profile/pairing.h"
#include "profile/signal_url.h"
#include "relay/diagnostics/health.h"
#include "relay/relay_server.h"
#include "relay/state_lines.h"

namespace tessaro::relay {

namespace {

constexpr int kMaxGlobalIPv6 = 6;
constexpr auto kUPnPInterval = std::chrono::minutes(30);
constexpr auto kSTUNTimeout = std::chrono::milliseconds(1800);
constexpr auto kRemoveMappingsLimit = std::chrono::milliseconds(1500);
// The refresh line's interface when no LAN interface was ever found.
constexpr const char* kNoInterfaceText = "未找到";

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

void RelayServer::rebuildProfileLocked() {
  uint16_t port = boundPort != 0 ? boundPort : cfg.Port;
  std::string signal = effectiveSignalURL;
  if (auto n = profile::NormalizeSignalURL(cfg.SignalURL); n && n->Disabled) signal = "off";
  profile::Profile p;
  p.ID = cfg.ID;
  p.Name = cfg.Name;
  p.Secret = secret;
  p.Port = port;
  p.Endpoints = AdvertisedEndpoints(net, port, cfg.CustomHost, bindLoopbackOnly);
  p.SignalURL = signal;
  p.Platform = platform;
  p.UpdatedAt = base::WallNow();
  currentProfile = std::move(p);
}

void RelayServer::refreshEndpoints(const base::ContextPtr& ctx, bool force) {
  if (!ctx || ctx->IsDone()) return;
  std::lock_guard<std::mutex> refreshLock(refreshMu);
  auto addrs = network::GlobalIPv6Addresses(kMaxGlobalIPv6);
  auto ifaceMap = network::GlobalIPv6InterfaceMap().value_or(std::map<std::string, std::string>{});
  auto lan = network::ActiveLANIPv4();
  bool tun = network::IsTUNProxyActive();

  bool recovered;
  std::pair<int, int> changes;
  std::vector<std::string> active;
  bool upnpDue;
  uint16_t port;
  std::string stunAtLastRound;
  bool checkFirewall;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning) return;
    port = boundPort;
    checkFirewall = platform == "windows" && !disableSideEffects && port != 0;
    recovered = ensureIPv4SocketLocked(lan ? lan->Interface : "");
    changes = syncIPv6BindingsLocked(addrs, port, ifaceMap);
    active = activeBoundIPv6sLocked(addrs);
    auto now = base::MonoNow();
    upnpDue = force || !lastUPnPRefresh || (lan && lan->IP != net.lanIPv4) ||
              now - *lastUPnPRefresh >= kUPnPInterval || (net.upnpIPv6Pinhole && active != ipv6AtLastUPnP);
    stunAtLastRound = stunIPAtLastUPnP;
  }
  auto stun = querySTUNViaBoundSocket(ctx, kSTUNTimeout);
  // A public address other than the one of the last round (an ISP re-dial,
  // a router reboot) makes the router's WAN address and mapping stale.
  if (stun && stun->ip != stunAtLastRound) upnpDue = true;
  upnpRound upnp;
  bool upnpRan = false;
  if (upnpDue && lan) {
    upnp = runUPnPRound(*lan, active, port);
    upnpRan = true;
  }
  // Whether the host firewall lets the port in; unknown when it cannot tell.
  std::optional<bool> firewall = checkFirewall ? platform::QueryFirewallRule(port) : std::nullopt;

  std::string line;
  bool changed;
  bool unreachable;
  size_t activeCount;
  std::vector<std::string> problems;
  bool addressMoved = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning) return;
    if (!upnpRan) {
      upnp.wanIPv4 = net.routerWANIPv4;
      upnp.wanHidden = net.routerWANHidden;
      upnp.ipv4Mapped = net.upnpIPv4Mapped;
      upnp.ipv6Pinhole = net.upnpIPv6Pinhole;
    } else {
      lastUPnPRefresh = base::MonoNow();
      stunIPAtLastUPnP = stun ? stun->ip : std::string();
      ipv6AtLastUPnP = active;
      applyUPnPRoundLocked(upnp);
      if (upnp.problems != lastUPnPProblems) {
        problems = upnp.problems;
        lastUPnPProblems = upnp.problems;
      }
    }
    active = activeBoundIPv6sLocked(addrs);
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
    lastEndpointRefreshAt = base::MonoNow();
    rebuildProfileLocked();

    std::string iface = net.lanInterface;
    if (iface.empty()) iface = forced.empty() ? kNoInterfaceText : forced + "(未就绪)";
    std::string stunText = stun ? fmt::format("{}:{}", stun->ip, stun->port) : "失败";
    activeCount = active.size();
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
    std::string sig = fmt::format("iface={}|v6={}|stun={}|wan={}|upnp={}|double={}", iface, activeCount,
                                  stun ? stun->ip : std::string("none"), net.routerWANIPv4,
                                  boolText(net.upnpIPv4Mapped), boolText(net.isDoubleNAT));
    changed = force || sig != lastNetSummary;
    if (changed) lastNetSummary = sig;
    // Neither IPv6, nor a public address, nor a mapping: a phone away from
    // home cannot reach the relay.
    unreachable = activeCount == 0 && !stun && !net.upnpIPv4Mapped;
  }
  if (recovered) appendLog(fmt::format("IPv4 监听套接字已自动恢复（UDP {}）", port));
  if (changes.first > 0 || changes.second > 0) {
    appendLog(fmt::format("IPv6 监听更新：新增 {} 个，移除过期 {} 个（共 {} 个）", changes.first,
                          changes.second, activeCount));
  }
  if (changed) appendLog(line, unreachable ? LogLevel::Warning : LogLevel::Info);
  for (const auto& p : problems) appendLog(p, LogLevel::Warning);
  if (upnpRan) reportMappingRound(upnp);
  if (addressMoved) {
    // The knock stream went out from the old address: its connection may be
    // gone without a word, so it is opened anew rather than left to its
    // idle limit. (Not here: signaling's lock comes before the refresh's.)
    // The new watch's context carries the advertisement of the new address.
    controlTasks.Go("relay-signal-restart", [this] {
      if (startOrRestartSignaling()) maybePublishHostAdAsync(true);
    });
    return;
  }
  maybePublishHostAdAsync(false);
}

void RelayServer::syncLocalBindingsLightweight(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone()) return;
  std::lock_guard<std::mutex> refreshLock(refreshMu);
  auto addrs = network::GlobalIPv6Addresses(kMaxGlobalIPv6);
  auto ifaceMap = network::GlobalIPv6InterfaceMap().value_or(std::map<std::string, std::string>{});
  auto lan = network::ActiveLANIPv4();
  bool recovered;
  std::pair<int, int> changes;
  size_t activeCount;
  bool changed = false;
  uint16_t port;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning || bindLoopbackOnly) return;
    port = boundPort;
    recovered = ensureIPv4SocketLocked(lan ? lan->Interface : "");
    changes = syncIPv6BindingsLocked(addrs, port, ifaceMap);
    auto active = activeBoundIPv6sLocked(addrs);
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
    activeCount = active.size();
    if (changed) rebuildProfileLocked();
  }
  if (recovered) appendLog(fmt::format("IPv4 监听套接字已自动恢复（UDP {}）", port));
  if (changes.first > 0 || changes.second > 0) {
    appendLog(fmt::format("IPv6 监听更新：新增 {} 个，移除过期 {} 个（共 {} 个）", changes.first,
                          changes.second, activeCount));
  }
  if (changed) {
    maybePublishHostAdAsync(false);
    notifyChange(true);
  }
}

void RelayServer::applyUPnPRoundLocked(const upnpRound& upnp) {
  net.routerWANIPv4 = upnp.wanIPv4;
  net.routerWANHidden = upnp.wanHidden;
  net.upnpIPv4Mapped = upnp.ipv4Mapped;
  net.upnpIPv6Pinhole = upnp.ipv6Pinhole;
  net.routerDescription = upnp.routerDescription;
  net.mappedExternalPort = uint16_t(upnp.held.ExternalPort());
  net.mappingProtocol = upnp.held.Protocol();
  portMappings->Adopt(upnp.held, base::MonoNow());
}

void RelayServer::renewPortMappings(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone() || !portMappings->RenewalDue(base::MonoNow())) return;
  std::vector<std::string> problems;
  std::string protocol;
  {
    std::lock_guard<std::mutex> lock(mu);
    protocol = std::string(net.mappingProtocol);
  }
  bool kept = portMappings->RenewDue(*ctx, base::MonoNow(), problems);
  for (const auto& p : problems) appendLog("端口映射续期失败：" + p, LogLevel::Warning);
  if (kept) return;
  if (!protocol.empty()) reportState(MappingLostStateLine(protocol));
  // The router forgot the mapping or gave it away: a new round finds out
  // what holds now, session or not.
  std::lock_guard<std::mutex> refreshLock(refreshMu);
  rerunUPnPRound(ctx);
}

void RelayServer::reopenPinholesIfIPv6Moved(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone()) return;
  std::lock_guard<std::mutex> refreshLock(refreshMu);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning || bindLoopbackOnly || !net.upnpIPv6Pinhole || net.globalIPv6s == ipv6AtLastUPnP) return;
  }
  rerunUPnPRound(ctx);
}

void RelayServer::rerunUPnPRound(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone()) return;
  std::vector<std::string> active;
  std::optional<network::LANInfo> lan = network::ActiveLANIPv4();
  uint16_t port;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning || !lan) return;
    port = boundPort;
    active = net.globalIPv6s;
  }
  upnpRound upnp = runUPnPRound(*lan, active, port);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning) return;
    lastUPnPRefresh = base::MonoNow();
    ipv6AtLastUPnP = active;
    applyUPnPRoundLocked(upnp);
    net.isDoubleNAT = DoubleNATFromFacts(net.routerWANIPv4, net.routerWANHidden,
                                         net.stunExternalPort != 0 ? net.externalIPv4 : "");
    rebuildProfileLocked();
  }
  reportMappingRound(upnp);
  maybePublishHostAdAsync(false);
  notifyChange(true);
}

void RelayServer::reportMappingRound(const upnpRound& upnp) {
  reportState(MappingRoundStateLine(upnp.ipv4Mapped, std::string(upnp.held.Protocol()),
                                    upnp.held.ExternalPort(), upnp.problems));
}

void RelayServer::refreshIfPublicAddressChanged(const base::ContextPtr& ctx) {
  if (!ctx || ctx->IsDone()) return;
  std::string known;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning || bindLoopbackOnly) return;
    known = stunIPAtLastUPnP;
  }
  std::optional<stunResult> stun;
  {
    // One STUN probe at a time: the refresh takes the same lock for its own.
    std::lock_guard<std::mutex> refreshLock(refreshMu);
    stun = querySTUNViaBoundSocket(ctx, kSTUNTimeout);
  }
  // The session itself goes on over the sockets; only the facts (and what
  // is advertised) follow the new address.
  if (stun && stun->ip != known) refreshEndpoints(ctx, false);
}

void RelayServer::removePortMappings() {
  // The router is on the LAN: a short wait is enough, and Stop must not hang.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRemoveMappingsLimit);
  portMappings->RemoveAll(*ctx);
  cancel();
}

}  // namespace tessaro::relay
