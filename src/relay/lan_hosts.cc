// LAN consoles and Wake-on-LAN devices: the static console addresses given at
// start, the scans that keep the console list fresh, wake tracking and the
// Wake-on-LAN sends.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <tuple>

#include "base/strings.h"
#include "discovery/console_limits.h"
#include "discovery/wake.h"
#include "network/address.h"
#include "relay/policy.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

namespace {

constexpr const char* kStaticPS5IPsEnv = "TESSARO_PS5_IPS";
constexpr const char* kStaticPS5IPEnv = "TESSARO_PS5_IP";
constexpr const char* kLimitedBroadcast = "255.255.255.255";
constexpr const char* kDefaultDeviceNamePrefix = "设备 ";
constexpr size_t kDefaultNameMACChars = 5;
constexpr auto kWakeDeadline = std::chrono::seconds(35);
constexpr base::Duration kWakeTrackerDelays[] = {std::chrono::seconds(4), std::chrono::seconds(4),
                                                 std::chrono::seconds(5), std::chrono::seconds(6),
                                                 std::chrono::seconds(7)};
constexpr auto kWakeProbeTimeout = std::chrono::seconds(1);

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

}  // namespace

std::vector<std::string> ParseStaticPS5IPs(const std::vector<std::string>& values, bool allowLoopback) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    std::string field;
    auto flush = [&] {
      std::string f(base::TrimSpace(field));
      field.clear();
      if (f.empty()) return;
      auto ip = network::ParseIP(f);
      if (!ip || !ip->Is4()) return;
      std::string text = ip->String();
      if (!network::IsPrivateLANIPv4(text, allowLoopback)) return;
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    };
    for (char c : value) {
      if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n') {
        flush();
      } else {
        field += c;
      }
    }
    flush();
  }
  return out;
}

std::vector<std::string> RelayServer::resolveStaticPS5IPs(const std::vector<std::string>& given) {
  if (!given.empty()) return ParseStaticPS5IPs(given, allowLoopback);
  if (bindLoopbackOnly) return {};
  std::string env = envTrimmed(kStaticPS5IPsEnv);
  if (env.empty()) env = envTrimmed(kStaticPS5IPEnv);
  if (env.empty()) return {};
  return ParseStaticPS5IPs({env}, allowLoopback);
}

std::vector<discovery::ConsoleInfo> RelayServer::discoveredHostsSnapshot() {
  std::lock_guard<std::mutex> lock(mu);
  return discoveredHosts;
}

void RelayServer::scanLANHosts(bool full) {
  auto lan = lanHooks.activeLAN();
  const std::vector<std::string>& statics = staticPS5IPs;
  if (!lan && statics.empty()) return;

  std::vector<std::string> candidates;
  auto addCandidate = [&](const std::string& ip) {
    if (!ip.empty() && std::find(candidates.begin(), candidates.end(), ip) == candidates.end()) {
      candidates.push_back(ip);
    }
  };
  base::ContextPtr ctx;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!full) {
      for (const auto& h : discoveredHosts) addCandidate(h.IP);
    }
    for (const auto& ip : statics) addCandidate(ip);
    ctx = stopCtx ? stopCtx : base::Context::Background();
  }

  std::vector<discovery::ConsoleInfo> results;
  std::optional<base::Error> probeErr;
  auto take = [&](const base::Result<std::vector<discovery::ConsoleInfo>>& r) {
    if (r) {
      results = *r;
      probeErr.reset();
    } else {
      results.clear();
      probeErr = r.error();
    }
  };
  auto found = [&](const std::string& ip) {
    return std::any_of(results.begin(), results.end(), [&](const auto& h) { return h.IP == ip; });
  };
  // A successful, non-empty probe of leftover static addresses joins the
  // results and makes up for an earlier failed probe.
  auto mergeIn = [&](const base::Result<std::vector<discovery::ConsoleInfo>>& r) {
    if (!r || r->empty()) return;
    results = mergeScannedHosts(results, *r);
    probeErr.reset();
  };

  if (lan) {
    discovery::Scanner scanner = discovery::NewPS5Scanner();
    scanner.BindIP = lan->IP;
    scanner.Interface = lan->Interface;
    scanner.Port = discoveryPortOverride;
    bool foundAny = false;
    if (!full && !candidates.empty()) {
      auto r = lanHooks.probeIPs(*ctx, scanner, candidates);
      take(r);
      foundAny = r && !r->empty();
    }
    if (full || !foundAny) take(lanHooks.scanSubnet(*ctx, scanner, lan->SubnetPrefix24, {lan->IP}));
    std::vector<std::string> missing;
    for (const auto& ip : statics) {
      if (!found(ip)) missing.push_back(ip);
    }
    if (!missing.empty()) mergeIn(lanHooks.probeIPs(*ctx, scanner, missing));
    std::vector<std::string> elsewhere;
    if (lanHooks.configuredBindInterface().empty()) {
      for (const auto& ip : missing) {
        if (!found(ip) && !base::HasPrefix(ip, lan->SubnetPrefix24 + ".")) elsewhere.push_back(ip);
      }
    }
    if (!elsewhere.empty()) {
      discovery::Scanner unbound = discovery::NewPS5Scanner();
      unbound.Port = discoveryPortOverride;
      mergeIn(lanHooks.probeIPs(*ctx, unbound, elsewhere));
    }
  } else {
    discovery::Scanner unbound = discovery::NewPS5Scanner();
    unbound.Port = discoveryPortOverride;
    take(lanHooks.probeIPs(*ctx, unbound, statics));
  }
  if (probeErr) return;

  auto now = base::MonoNow();
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = recentWakeDeadlines.begin(); it != recentWakeDeadlines.end();) {
    it = it->second > now ? std::next(it) : recentWakeDeadlines.erase(it);
  }
  for (const auto& h : results) {
    if (h.State == discovery::kStateReady) clearWakeDeadlineLocked(h.IP, h.HostID);
  }
  std::vector<discovery::ConsoleInfo> next = results;
  for (const auto& old : discoveredHosts) {
    bool replaced = std::any_of(next.begin(), next.end(), [&](const discovery::ConsoleInfo& h) {
      return (!old.HostID.empty() && base::EqualFoldASCII(h.HostID, old.HostID)) ||
             (!old.IP.empty() && h.IP == old.IP);
    });
    // A console that was just woken may still be booting and miss a scan.
    if (!replaced && hasActiveWakeDeadlineLocked(old.IP, old.HostID, now)) next.push_back(old);
  }
  discovery::LimitConsoleList(next);
  discoveredHosts = std::move(next);
  rebuildProfileLocked();
}

void RelayServer::mergeDiscoveredHost(const discovery::ConsoleInfo& host) {
  {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<discovery::ConsoleInfo> list = discoveredHosts;
    auto it = std::find_if(list.begin(), list.end(), [&](const discovery::ConsoleInfo& h) {
      return (!host.HostID.empty() && base::EqualFoldASCII(h.HostID, host.HostID)) ||
             (!host.IP.empty() && h.IP == host.IP);
    });
    if (it != list.end()) {
      *it = host;
    } else {
      list.push_back(host);
    }
    if (host.State == discovery::kStateReady) clearWakeDeadlineLocked(host.IP, host.HostID);
    discovery::LimitConsoleList(list);
    discoveredHosts = std::move(list);
    rebuildProfileLocked();
  }
  notifyChange(true);
}

void RelayServer::clearWakeDeadlineLocked(const std::string& ip, const std::string& hostID) {
  std::string key(base::TrimSpace(ip));
  if (!key.empty()) recentWakeDeadlines.erase(key);
  std::string id = base::ToUpperASCII(base::TrimSpace(hostID));
  if (!id.empty()) recentWakeDeadlines.erase(id);
}

bool RelayServer::hasActiveWakeDeadlineLocked(const std::string& ip, const std::string& hostID,
                                              base::MonoTime now) const {
  auto active = [&](const std::string& key) {
    if (key.empty()) return false;
    auto it = recentWakeDeadlines.find(key);
    return it != recentWakeDeadlines.end() && it->second > now;
  };
  return active(std::string(base::TrimSpace(ip))) || active(base::ToUpperASCII(base::TrimSpace(hostID)));
}

void RelayServer::handlePostWake(const std::string& ip, const std::string& hostID) {
  auto deadline = base::MonoNow() + kWakeDeadline;
  std::string key(base::TrimSpace(ip));
  std::string id = base::ToUpperASCII(base::TrimSpace(hostID));
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning || bindLoopbackOnly || !stopCtx) return;
    if (!key.empty()) recentWakeDeadlines[key] = deadline;
    if (!id.empty()) recentWakeDeadlines[id] = deadline;
    if (postWakeCancel) postWakeCancel();
    std::tie(ctx, cancel) = base::WithCancel(stopCtx);
    postWakeCancel = cancel;
  }
  appendLog(fmt::format("已向 {} 发出唤醒包，正在跟踪开机状态…", ip));
  controlTasks.Go("relay-wake-track",
                  [this, ctx, cancel, key, id] { wakeTrackerTask(ctx, cancel, key, id); });
}

void RelayServer::wakeTrackerTask(base::ContextPtr ctx, base::CancelFunc cancel, std::string ip,
                                  std::string hostID) {
  std::vector<base::Duration> delays = wakeTrackerDelays;
  if (delays.empty()) delays.assign(std::begin(kWakeTrackerDelays), std::end(kWakeTrackerDelays));
  for (auto delay : delays) {
    if (ctx->WaitFor(delay)) {
      cancel();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!isRunning || bindLoopbackOnly) {
        cancel();
        return;
      }
    }
    auto lan = lanHooks.activeLAN();
    if (!lan && staticPS5IPs.empty()) continue;
    discovery::Scanner scanner = discovery::NewPS5Scanner();
    scanner.ResponseTimeout = kWakeProbeTimeout;
    scanner.Attempts = 1;
    scanner.Port = discoveryPortOverride;
    if (lan) {
      localBind bind = resolveLocalBindForTarget(lan->IP, lan->Netmask, lan->Interface, ip, false);
      scanner.BindIP = bind.ip;
      scanner.Interface = bind.iface;
    }
    auto r = lanHooks.probeIPs(*ctx, scanner, {ip});
    if (ctx->IsDone()) {
      cancel();
      return;
    }
    if (!r || r->empty()) continue;
    discovery::ConsoleInfo console = r->front();
    mergeDiscoveredHost(console);
    if (console.State == discovery::kStateReady) {
      {
        std::lock_guard<std::mutex> lock(mu);
        clearWakeDeadlineLocked(ip, hostID.empty() ? console.HostID : hostID);
      }
      appendLog(fmt::format("主机 {} 已开机就绪", console.Name));
      cancel();
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    clearWakeDeadlineLocked(ip, hostID);
  }
  cancel();
}

base::Status RelayServer::storeDeviceListLocked(std::vector<profile::WOLDevice> list) {
  if (store) {
    profile::Config copy = cfg;
    copy.WOLDevices = list;
    ++cfgGen;
    auto st = saveConfigSnapshot(copy, cfgGen);
    if (!st) return st;
  }
  cfg.WOLDevices = std::move(list);
  return base::Ok();
}

base::Result<profile::WOLDevice> RelayServer::AddWOLDevice(const std::string& idIn, const std::string& nameIn,
                                                           const std::string& macIn, const std::string& ipIn,
                                                           const std::string& bcIn) {
  auto mac = discovery::ParseMAC(macIn);
  if (!mac) return base::Err(mac.error());
  std::string canonical = discovery::FormatMAC(*mac);
  std::string name(base::TrimSpace(nameIn));
  if (name.empty())
    name = kDefaultDeviceNamePrefix + canonical.substr(canonical.size() - kDefaultNameMACChars);
  std::string ip(base::TrimSpace(ipIn));
  std::string broadcast(base::TrimSpace(bcIn));
  bool loopback;
  {
    std::lock_guard<std::mutex> lock(mu);
    loopback = allowLoopback;
  }
  if (!ip.empty() && !network::IsPrivateLANIPv4(ip, loopback)) {
    return base::Err("WOL 设备 IP 必须是家庭局域网私网地址");
  }
  if (!broadcast.empty() && broadcast != kLimitedBroadcast &&
      !network::IsPrivateLANIPv4(broadcast, loopback)) {
    return base::Err("WOL 广播地址必须是局域网地址或 255.255.255.255");
  }
  profile::WOLDevice rec;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<profile::WOLDevice> list = cfg.WOLDevices;
    std::string id(base::TrimSpace(idIn));
    auto match = std::find_if(list.begin(), list.end(), [&](const profile::WOLDevice& d) {
      return (!id.empty() && d.ID == id) || base::EqualFoldASCII(d.MAC, canonical);
    });
    if (id.empty() && match != list.end()) id = match->ID;
    if (id.empty()) id = base::NewUUIDv4();
    rec = profile::WOLDevice{id, name, canonical, ip, broadcast};
    if (match != list.end()) {
      *match = rec;
    } else {
      list.push_back(rec);
    }
    auto st = storeDeviceListLocked(std::move(list));
    if (!st) return base::Err(st.error());
  }
  appendLog(fmt::format("已保存远程唤醒设备：{} ({})", rec.Name, rec.MAC));
  notifyChange(true);
  return rec;
}

base::Status RelayServer::RemoveWOLDevice(const std::string& keyIn) {
  std::string key(base::TrimSpace(keyIn));
  if (key.empty()) return base::Err("缺少设备 ID");
  {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<profile::WOLDevice> list;
    for (const auto& d : cfg.WOLDevices) {
      if (d.ID == key || base::EqualFoldASCII(d.MAC, key)) continue;
      list.push_back(d);
    }
    if (list.size() == cfg.WOLDevices.size()) return base::Err("未找到指定的 WOL 设备");
    auto st = storeDeviceListLocked(std::move(list));
    if (!st) return st;
  }
  appendLog("已删除远程唤醒设备");
  notifyChange(true);
  return base::Ok();
}

base::Status RelayServer::SendWOL(const std::string& keyIn, const std::string& ipIn,
                                  const std::string& bcIn) {
  std::string key(base::TrimSpace(keyIn));
  std::string ip(base::TrimSpace(ipIn));
  std::string broadcast(base::TrimSpace(bcIn));
  std::string macText = key;
  std::string localIP;
  std::string localIface;
  bool loopback;
  base::ContextPtr ctx;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& d : cfg.WOLDevices) {
      if (d.ID == key || base::EqualFoldASCII(d.MAC, key)) {
        if (ip.empty()) ip = d.IP;
        if (broadcast.empty()) broadcast = d.BroadcastIP;
        macText = d.MAC;
        break;
      }
    }
    loopback = allowLoopback;
    if (bindLoopbackOnly) {
      localIP = "127.0.0.1";
    } else {
      localIP = lanIPv4;
      localIface = lanInterface;
    }
    // A stopped relay still wakes devices for the console: its old run's
    // stop signal must not cut the send short.
    ctx = isRunning && stopCtx ? stopCtx : base::Context::Background();
  }
  auto mac = discovery::ParseMAC(macText);
  if (!mac) return base::Err(mac.error());
  if (!ip.empty() && !network::IsPrivateLANIPv4(ip, loopback)) {
    return base::Err("WOL 目标 IP 必须为家庭局域网私网地址");
  }
  if (!broadcast.empty() && broadcast != kLimitedBroadcast &&
      !network::IsPrivateLANIPv4(broadcast, loopback)) {
    return base::Err("WOL 广播地址必须为局域网地址或 255.255.255.255");
  }
  std::string canonical = discovery::FormatMAC(*mac);
  auto st = discovery::SendWOL(*ctx, canonical, ip, broadcast, localIP, localIface);
  if (!st) {
    appendLog(fmt::format("发送 Wake-on-LAN 失败 ({})：{}", canonical, st.error().Message()));
    return st;
  }
  appendLog("已发送 Wake-on-LAN 魔术包 → " + canonical);
  return base::Ok();
}

}  // namespace tessaro::relay
