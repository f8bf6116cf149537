// The relay's side of configuration changes: whole-record snapshots written
// in generation order, the allowed port sets, the session limit and the
// service catalogue a phone may ask for.
#include "base/strings.h"
#include "profile/config_store.h"
#include "profile/pairing.h"
#include "profile/signal_url.h"
#include "protocol/seal.h"
#include "relay/relay_server.h"
#include "signaling/transport.h"

namespace tessaro::relay {

// Ports come out in the order the set yields them, as nothing is sorted here. Port 0 is dropped,
// so a set holding 0, 80 and 443 gives 80 and 443.
std::vector<uint16_t> sortedAllowedPortList(const profile::PortSet& set) {
  std::vector<uint16_t> out;
  for (uint16_t p : set) {
    if (p != 0) out.push_back(p);
  }
  return out;
}

// Hands out a copy made under mu, so the caller's record does not follow later changes. The mutex
// is not recursive: code that already holds mu must read cfg directly.
profile::Config RelayServer::Config() {
  std::lock_guard<std::mutex> lock(mu);
  return cfg;
}

base::Status RelayServer::saveConfigSnapshot(const profile::Config& snapshot, uint64_t gen) {
  if (!store) return base::Ok();
  return snapshots->Save(snapshot, gen);
}

// The caller holds mu, which keeps the copy and its number matched. cfgSaveMu is taken inside mu;
// taking the two in the opposite order elsewhere could deadlock.
base::Status RelayServer::takeConfigSnapshotLocked() {
  profile::Config copy = cfg;
  ++cfgGen;
  return saveConfigSnapshot(copy, cfgGen);
}

// Reads cfg, so it must run after cfg has its new presets and ports. A set marked explicit is left
// as it is, separately for TCP and UDP.
void RelayServer::recomputeAllowedPortsLocked() {
  auto allowed = profile::ResolveAllowedPorts(cfg.ServicePresets, cfg.ExtraTCPPorts, cfg.ExtraUDPPorts);
  if (!explicitTCPPorts) allowedTCPPorts = allowed.TCP;
  if (!explicitUDPPorts) allowedUDPPorts = allowed.UDP;
}

// The running limit wins over the saved one, and 1 is the floor. With 0 running and 3 saved the
// answer is 3; with both at 0 it is 1.
int RelayServer::effectiveMaxSessionsLocked() const {
  if (maxConcurrentSessions > 0) return maxConcurrentSessions;
  if (cfg.MaxConcurrentSessions > 0) return static_cast<int>(cfg.MaxConcurrentSessions);
  return 1;
}

base::Json RelayServer::buildServiceCatalogLocked() const {
  base::Json j = base::Json::object();
  j["enabledPresets"] = base::ArrayOf(profile::NormalizeServicePresets(cfg.ServicePresets));
  // The sets in force are listed, not the ports in cfg, so explicit sets show up here too.
  j["allowedTCPPorts"] = base::ArrayOf(sortedAllowedPortList(allowedTCPPorts));
  j["allowedUDPPorts"] = base::ArrayOf(sortedAllowedPortList(allowedUDPPorts));
  j["wolDevices"] = base::ArrayOf(cfg.WOLDevices, [](const profile::WOLDevice& d) {
    base::Json w = base::Json::object();
    w["id"] = d.ID;
    w["name"] = d.Name;
    w["mac"] = d.MAC;
    base::SetIfNotEmpty(w, "ip", d.IP);
    return w;
  });
  j["maxConcurrentSessions"] = effectiveMaxSessionsLocked();
  j["lowMemMode"] = lowMemMode;
  return j;
}

void RelayServer::forgetPublicationsLocked() { presence->ForgetPublications(); }

void RelayServer::SetRelayEnabledPref(bool enabled) {
  std::lock_guard<std::mutex> lock(mu);
  // A failed write is ignored, but the new value stays in memory and goes out with the next
  // snapshot, which carries the whole record.
  cfg.RelayEnabled = enabled;
  (void)takeConfigSnapshotLocked();
}

base::Status RelayServer::UpdateConfig(const std::string& nameIn, uint16_t port,
                                       const std::string& customHostIn, const std::string& signalURLIn) {
  std::string name(base::TrimSpace(nameIn));
  std::string customHost(base::TrimSpace(customHostIn));
  std::string signalURL(base::TrimSpace(signalURLIn));
  auto normalized = profile::NormalizeSignalURL(signalURL);
  if (!normalized) return base::Err(normalized.error());
  std::shared_ptr<signaling::Transport> fresh;
  if (!normalized->Disabled) {
    auto t = signaling::NewTransport(normalized->Text);
    if (!t) return base::Err(t.error());
    fresh = *t;
  }

  bool restart = false;
  bool signalingChanged = false;
  bool running;
  bool override;
  bool hasTransport;
  uint16_t currentPort;
  uint16_t savedPort;
  base::Status saved;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!name.empty()) cfg.Name = name;
    uint16_t oldPort = cfg.Port;
    restart = isRunning && port != 0 && port != oldPort;
    // A running relay's new port is kept only once it is bound (the restart
    // below), so a port another program holds never becomes the saved one.
    if (port != 0 && !restart) cfg.Port = port;
    cfg.CustomHost = customHost;
    std::string oldSignal = cfg.SignalURL;
    cfg.SignalURL = signalURL;
    if (isRunning) cfg.RelayEnabled = true;
    saved = takeConfigSnapshotLocked();
    signalingChanged = presence->SettingChanged(oldSignal, cfg.SignalURL, *normalized);
    override = presence->Overridden();
    presence->ApplySetting(*normalized, fresh, signalingChanged);
    rebuildProfileLocked();
    running = isRunning;
    hasTransport = presence->HasTransport();
    currentPort = restart ? port : cfg.Port;
    savedPort = cfg.Port;
  }
  if (!saved) return saved;
  appendLog(fmt::format("已保存配置：名称「{}」，端口 {}", name, savedPort));
  if (restart) {
    auto moved = restartIfRunning(currentPort);
    // The relay goes back to the port that worked; the caller shows why.
    if (!moved) (void)Start(0);
    return moved;
  }
  if (signalingChanged && running && !override && !bindLoopbackOnly) {
    presence->StartOrRestart();
    if (hasTransport) presence->Publish(true);
  }
  notifyChange(true);
  return base::Ok();
}

base::Status RelayServer::UpdateServiceConfig(const std::vector<std::string>& presets,
                                              const std::vector<uint16_t>& extraTCP,
                                              const std::vector<uint16_t>& extraUDP, int limit) {
  size_t tcpCount;
  size_t udpCount;
  int effective;
  {
    std::lock_guard<std::mutex> lock(mu);
    profile::Config copy = cfg;
    copy.ServicePresets = profile::NormalizeServicePresets(presets);
    copy.ExtraTCPPorts = profile::NormalizePortList(extraTCP);
    copy.ExtraUDPPorts = profile::NormalizePortList(extraUDP);
    if (limit > 0) {
      copy.MaxConcurrentSessions = std::min(limit, kMaxConcurrentSessions);
    } else if (copy.MaxConcurrentSessions <= 0) {
      copy.MaxConcurrentSessions = effectiveMaxSessionsLocked();
    }
    ++cfgGen;
    auto st = saveConfigSnapshot(copy, cfgGen);
    if (!st) return st;
    cfg = copy;
    if (limit > 0) maxConcurrentSessions = std::min(limit, kMaxConcurrentSessions);
    recomputeAllowedPortsLocked();
    configureDataPlaneLocked();
    tcpCount = allowedTCPPorts.size();
    udpCount = allowedUDPPorts.size();
    effective = effectiveMaxSessionsLocked();
  }
  appendLog(fmt::format("已更新通用直连白名单（TCP {} 个 / UDP {} 个端口，最大并发 {} 台）", tcpCount,
                        udpCount, effective));
  notifyChange(true);
  return base::Ok();
}

base::Status RelayServer::RegenerateSecret() {
  bool running;
  uint16_t port;
  {
    std::lock_guard<std::mutex> lock(mu);
    ++cfgGen;
    if (!store) return base::Err("no configuration store");
    base::Result<base::Bytes> fresh = snapshots->RegenerateSecret(cfg, cfgGen);
    if (!fresh) return base::Err(fresh.error());
    auto aead = protocol::AEAD::New(*fresh);
    if (!aead) return base::Err(aead.error());
    secret = *fresh;
    pskAEAD = *aead;
    configureDataPlaneLocked();
    rebuildProfileLocked();
    running = isRunning;
    port = boundPort;
  }
  appendLog("已重新生成配对密钥，请使用 iPhone 重新扫码配对");
  if (running) return restartIfRunning(port);
  notifyChange(true);
  return base::Ok();
}

}  // namespace tessaro::relay
