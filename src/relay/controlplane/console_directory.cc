// The console list: scans, merges and the wake tracker.
#include "relay/controlplane/console_directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include "base/strings.h"
#include "discovery/console_limits.h"
#include "relay/policy.h"

namespace tessaro::relay {

namespace {

constexpr auto kWakeDeadline = std::chrono::seconds(35);
constexpr base::Duration kWakeTrackerDelays[] = {std::chrono::seconds(4), std::chrono::seconds(4),
                                                 std::chrono::seconds(5), std::chrono::seconds(6),
                                                 std::chrono::seconds(7)};
constexpr auto kWakeProbeTimeout = std::chrono::seconds(1);

bool sameConsole(const discovery::ConsoleInfo& a, const discovery::ConsoleInfo& b) {
  return (!b.HostID.empty() && base::EqualFoldASCII(a.HostID, b.HostID)) || (!b.IP.empty() && a.IP == b.IP);
}

}  // namespace

ConsoleDirectory::ConsoleDirectory(ConsoleHost& host, controlTaskSet& tasks, Options options)
    : host_(host),
      tasks_(tasks),
      staticIPs_(std::move(options.staticIPs)),
      discoveryPort_(options.discoveryPort),
      now_(std::move(options.now)),
      hooks_(std::move(options.hooks)),
      trackerDelays_(std::move(options.wakeTrackerDelays)) {}

std::vector<discovery::ConsoleInfo> ConsoleDirectory::Hosts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hosts_;
}

bool ConsoleDirectory::Empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hosts_.empty();
}

std::optional<std::string> ConsoleDirectory::AddressOf(const std::string& hostID) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& h : hosts_) {
    if (base::EqualFoldASCII(h.HostID, hostID) && !h.IP.empty()) return h.IP;
  }
  return std::nullopt;
}

lanProbeHooks ConsoleDirectory::hooks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hooks_;
}

void ConsoleDirectory::SetHooks(lanProbeHooks hooks) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_ = std::move(hooks);
}

void ConsoleDirectory::SetWakeTrackerDelays(std::vector<base::Duration> delays) {
  std::lock_guard<std::mutex> lock(mu_);
  trackerDelays_ = std::move(delays);
}

void ConsoleDirectory::Scan(bool full) {
  lanProbeHooks probe = hooks();
  auto lan = probe.activeLAN();
  const std::vector<std::string>& statics = staticIPs_;
  if (!lan && statics.empty()) return;

  std::vector<std::string> candidates;
  auto addCandidate = [&](const std::string& ip) {
    if (!ip.empty() && std::find(candidates.begin(), candidates.end(), ip) == candidates.end()) {
      candidates.push_back(ip);
    }
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!full) {
      for (const auto& h : hosts_) addCandidate(h.IP);
    }
  }
  for (const auto& ip : statics) addCandidate(ip);
  base::ContextPtr ctx = host_.ConsoleRunFacts().stop;
  if (!ctx) ctx = base::Context::Background();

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
    scanner.Port = discoveryPort_;
    bool foundAny = false;
    if (!full && !candidates.empty()) {
      auto r = probe.probeIPs(*ctx, scanner, candidates);
      take(r);
      foundAny = r && !r->empty();
    }
    if (full || !foundAny) take(probe.scanSubnet(*ctx, scanner, lan->SubnetPrefix24, {lan->IP}));
    std::vector<std::string> missing;
    for (const auto& ip : statics) {
      if (!found(ip)) missing.push_back(ip);
    }
    if (!missing.empty()) mergeIn(probe.probeIPs(*ctx, scanner, missing));
    std::vector<std::string> elsewhere;
    if (probe.configuredBindInterface().empty()) {
      for (const auto& ip : missing) {
        if (!found(ip) && !base::HasPrefix(ip, lan->SubnetPrefix24 + ".")) elsewhere.push_back(ip);
      }
    }
    if (!elsewhere.empty()) {
      discovery::Scanner unbound = discovery::NewPS5Scanner();
      unbound.Port = discoveryPort_;
      mergeIn(probe.probeIPs(*ctx, unbound, elsewhere));
    }
  } else {
    discovery::Scanner unbound = discovery::NewPS5Scanner();
    unbound.Port = discoveryPort_;
    take(probe.probeIPs(*ctx, unbound, statics));
  }
  if (probeErr) return;

  {
    auto now = now_();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = wakeDeadlines_.begin(); it != wakeDeadlines_.end();) {
      it = it->second > now ? std::next(it) : wakeDeadlines_.erase(it);
    }
    for (const auto& h : results) {
      if (h.State == discovery::kStateReady) clearWakeDeadlineLocked(h.IP, h.HostID);
    }
    std::vector<discovery::ConsoleInfo> next = results;
    for (const auto& old : hosts_) {
      bool replaced = std::any_of(next.begin(), next.end(),
                                  [&](const discovery::ConsoleInfo& h) { return sameConsole(h, old); });
      // A console that was just woken may still be booting and miss a scan.
      if (!replaced && hasActiveWakeDeadlineLocked(old.IP, old.HostID, now)) next.push_back(old);
    }
    discovery::LimitConsoleList(next);
    hosts_ = std::move(next);
  }
  host_.ConsolesChanged(false);
}

void ConsoleDirectory::merge(const discovery::ConsoleInfo& host) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(hosts_.begin(), hosts_.end(),
                           [&](const discovery::ConsoleInfo& h) { return sameConsole(h, host); });
    if (it != hosts_.end()) {
      *it = host;
    } else {
      hosts_.push_back(host);
    }
    discovery::LimitConsoleList(hosts_);
    if (host.State == discovery::kStateReady) clearWakeDeadlineLocked(host.IP, host.HostID);
  }
  host_.ConsolesChanged(true);
}

void ConsoleDirectory::clearWakeDeadlineLocked(const std::string& ip, const std::string& hostID) {
  std::string key(base::TrimSpace(ip));
  if (!key.empty()) wakeDeadlines_.erase(key);
  std::string id = base::ToUpperASCII(base::TrimSpace(hostID));
  if (!id.empty()) wakeDeadlines_.erase(id);
}

bool ConsoleDirectory::hasActiveWakeDeadlineLocked(const std::string& ip, const std::string& hostID,
                                                   base::MonoTime now) const {
  auto active = [&](const std::string& key) {
    if (key.empty()) return false;
    auto it = wakeDeadlines_.find(key);
    return it != wakeDeadlines_.end() && it->second > now;
  };
  return active(std::string(base::TrimSpace(ip))) || active(base::ToUpperASCII(base::TrimSpace(hostID)));
}

size_t ConsoleDirectory::WakeDeadlines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wakeDeadlines_.size();
}

void ConsoleDirectory::EndRun() {
  std::lock_guard<std::mutex> lock(mu_);
  wakeDeadlines_.clear();
  if (trackCancel_) trackCancel_();
  trackCancel_ = nullptr;
}

void ConsoleDirectory::TrackWake(const std::string& ip, const std::string& hostID) {
  auto deadline = now_() + kWakeDeadline;
  std::string key(base::TrimSpace(ip));
  std::string id = base::ToUpperASCII(base::TrimSpace(hostID));
  ConsoleHost::RunFacts run = host_.ConsoleRunFacts();
  if (!run.running || run.loopbackOnly || !run.stop) return;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!key.empty()) wakeDeadlines_[key] = deadline;
    if (!id.empty()) wakeDeadlines_[id] = deadline;
    if (trackCancel_) trackCancel_();
    std::tie(ctx, cancel) = base::WithCancel(run.stop);
    trackCancel_ = cancel;
  }
  host_.ConsoleLog(fmt::format("已向 {} 发出唤醒包，正在跟踪开机状态…", ip));
  tasks_.Go("relay-wake-track", [this, ctx, cancel, key, id] { trackerTask(ctx, cancel, key, id); });
}

void ConsoleDirectory::trackerTask(base::ContextPtr ctx, base::CancelFunc cancel, std::string ip,
                                   std::string hostID) {
  std::vector<base::Duration> delays;
  {
    std::lock_guard<std::mutex> lock(mu_);
    delays = trackerDelays_;
  }
  if (delays.empty()) delays.assign(std::begin(kWakeTrackerDelays), std::end(kWakeTrackerDelays));
  lanProbeHooks probe = hooks();
  for (auto delay : delays) {
    if (ctx->WaitFor(delay)) {
      cancel();
      return;
    }
    ConsoleHost::RunFacts run = host_.ConsoleRunFacts();
    if (!run.running || run.loopbackOnly) {
      cancel();
      return;
    }
    auto lan = probe.activeLAN();
    if (!lan && staticIPs_.empty()) continue;
    discovery::Scanner scanner = discovery::NewPS5Scanner();
    scanner.ResponseTimeout = kWakeProbeTimeout;
    scanner.Attempts = 1;
    scanner.Port = discoveryPort_;
    if (lan) {
      localBind bind = resolveLocalBindForTarget(lan->IP, lan->Netmask, lan->Interface, ip, false);
      scanner.BindIP = bind.ip;
      scanner.Interface = bind.iface;
    }
    auto r = probe.probeIPs(*ctx, scanner, {ip});
    if (ctx->IsDone()) {
      cancel();
      return;
    }
    if (!r || r->empty()) continue;
    discovery::ConsoleInfo console = r->front();
    merge(console);
    if (console.State == discovery::kStateReady) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        clearWakeDeadlineLocked(ip, hostID.empty() ? console.HostID : hostID);
      }
      host_.ConsoleLog(fmt::format("主机 {} 已开机就绪", console.Name));
      cancel();
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    clearWakeDeadlineLocked(ip, hostID);
  }
  cancel();
}

}  // namespace tessaro::relay
