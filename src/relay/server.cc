// Construction, start and stop of the relay.
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "network/interfaces.h"
#include "network/stun.h"
#include "platform/device_name.h"
#include "platform/files.h"
#include "profile/config.h"
#include "profile/pairing.h"
#include "relay/host_services.h"
#include "relay/read_spin.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

namespace {

constexpr int kMaxGlobalIPv6Sockets = 6;
constexpr const char* kBindInterfaceEnv = "TESSARO_BIND_INTERFACE";

std::string bindAddressFor(const std::string& host, uint16_t port) {
  return network::JoinHostPort(host, port);
}

}  // namespace

// Stop waits for the tasks, whose lambdas hold a plain pointer to this object, so none of them may
// outlive it. For the same reason the last reference must not be dropped from inside one of those
// tasks, which would wait for itself.
RelayServer::~RelayServer() { Stop(); }

base::Result<std::unique_ptr<RelayServer>> NewRelayServer(RelayServerOptions opts) {
  std::unique_ptr<RelayServer> s(new RelayServer());
  s->platform = profile::ParsePlatform(opts.Platform);
  if (s->platform.empty()) s->platform = profile::CurrentPlatform();
  s->store = opts.Store;
  if (!s->store) {
    auto dir = profile::DefaultConfigDir();
    std::string base = dir ? *dir : std::string(".");
    s->store = std::make_shared<profile::ConfigStore>(platform::JoinPath(base, profile::kConfigFileName));
  }
  s->snapshots = std::make_unique<profile::ConfigSnapshots>(s->store);
  std::string device(base::TrimSpace(opts.DeviceName));
  if (device.empty()) device = platform::DefaultDeviceNameForPlatform(s->platform);

  auto loaded = s->store->LoadOrCreate(device);
  if (!loaded) return base::Err(loaded.error());
  s->cfg = loaded->Config;
  s->secret = loaded->Secret;
  s->cfg.ServicePresets = profile::NormalizeServicePresets(s->cfg.ServicePresets);
  s->cfg.ExtraTCPPorts = profile::NormalizePortList(s->cfg.ExtraTCPPorts);
  s->cfg.ExtraUDPPorts = profile::NormalizePortList(s->cfg.ExtraUDPPorts);

  s->allowLoopback = opts.AllowLoopback;
  s->lowMemMode = opts.LowMemMode;
  s->bindLoopbackOnly = opts.BindLoopbackOnly;
  s->disableSideEffects = opts.DisableSideEffects;
  s->onChange = std::move(opts.OnChange);
  s->recomputeAllowedPortsLocked();
  auto copySet = [](const std::map<uint16_t, bool>& given, profile::PortSet& into) {
    into.clear();
    for (const auto& [port, on] : given) {
      if (on) into.insert(port);
    }
  };
  if (!opts.AllowedTCPPorts.empty()) {
    copySet(opts.AllowedTCPPorts, s->allowedTCPPorts);
    s->explicitTCPPorts = true;
  }
  if (!opts.AllowedUDPPorts.empty()) {
    copySet(opts.AllowedUDPPorts, s->allowedUDPPorts);
    s->explicitUDPPorts = true;
  }

  int limit = opts.MaxConcurrentSessions >= 1 ? opts.MaxConcurrentSessions : s->cfg.MaxConcurrentSessions;
  s->maxConcurrentSessions = std::clamp(limit, 1, kMaxConcurrentSessions);

  std::string logDir = opts.LogDir.empty() ? platform::DefaultLogDir() : opts.LogDir;
  // Without any usable directory the log stays in memory (and on the mirror).
  std::string logFile = logDir.empty() ? "" : platform::JoinPath(logDir, "Tessaro.log");
  // Loopback runs keep their lines out of the file.
  s->eventLog = std::make_unique<EventLog>(logFile, !s->bindLoopbackOnly, std::move(opts.LogMirror));
  if (std::string kept = s->store->KeptUnusableFile(); !kept.empty()) {
    s->appendLog(
        fmt::format("配置文件无法使用，已另存为 {}，并生成了新的身份（已配对的手机需重新配对）", kept),
        LogLevel::Warning);
  }

  lanProbeHooks hooks = systemLANProbeHooks();
  s->stunProbe = std::make_unique<StunProbe>(network::ConfiguredSTUNServers());
  s->stunProbe->SetLookup(hooks.lookupIPv4);
  ReachabilityHost& reachHost = *s;
  s->reach = std::make_unique<Reachability>(reachHost, *s->stunProbe);
  s->reach->SetHooks(hooks);
  KnockHost& knockHost = *s;
  s->knocks = std::make_unique<KnockResponder>(knockHost, s->controlTasks);
  SignalingHost& signalHost = *s;
  s->presence = std::make_unique<SignalingPresence>(signalHost, s->controlTasks, s->bindLoopbackOnly);
  s->presence->Configure(s->cfg.SignalURL);

  std::string version(base::TrimSpace(opts.AppVersion));
  s->appVersion = version.empty() ? kDefaultAppVersion : version;

  auto aead = protocol::AEAD::New(s->secret);
  if (!aead) return base::Err(aead.error());
  s->pskAEAD = *aead;

  ConsoleDirectory::Options consoleOptions;
  consoleOptions.staticIPs = s->resolveStaticPS5IPs(opts.StaticPS5IPs);
  ConsoleHost& consoleHost = *s;
  s->consoles = std::make_unique<ConsoleDirectory>(consoleHost, s->controlTasks, std::move(consoleOptions));
  s->boundPort = s->cfg.Port;
  s->startedMonotonic = base::MonoNow();
  DataPlaneOptions dataPlaneOptions;
  dataPlaneOptions.allowLoopback = s->allowLoopback;
  dataPlaneOptions.bindLoopbackOnly = s->bindLoopbackOnly;
  dataPlaneOptions.lowMemMode = s->lowMemMode;
  dataPlaneOptions.disableSideEffects = s->disableSideEffects;
  dataPlaneOptions.readSpinSlots =
      opts.ReadSpinSlots < 0 ? ReadSpinSlots::ForThisMachine() : opts.ReadSpinSlots;
  dataPlaneOptions.startedAt = s->startedMonotonic;
  DataPlaneHost& dataPlaneHost = *s;
  s->dataPlane = std::make_unique<DataPlane>(dataPlaneHost, dataPlaneOptions);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->configureDataPlaneLocked();
    s->rebuildProfileLocked();
  }
  return s;
}

bool RelayServer::IsRunning() {
  std::lock_guard<std::mutex> lock(mu);
  return isRunning;
}

base::Status RelayServer::Start(uint16_t portOverride) {
  std::lock_guard<std::mutex> run(runMu);
  return startRun(portOverride);
}

void RelayServer::Stop() {
  std::lock_guard<std::mutex> run(runMu);
  stopRun();
}

// For setting changes that need new sockets. The running check and the restart happen under one
// hold of runMu, so a Stop cannot slip in between and be undone. Lock order is runMu, then mu.
base::Status RelayServer::restartIfRunning(uint16_t port) {
  std::lock_guard<std::mutex> run(runMu);
  // A stop that came in since the change was made is the newer wish.
  if (!IsRunning()) {
    notifyChange(true);
    return base::Ok();
  }
  return startRun(port);
}

base::Status RelayServer::startRun(uint16_t portOverride) {
  std::unique_lock<std::mutex> lock(mu);
  if (isRunning) {
    lock.unlock();
    stopRun();
    lock.lock();
  }
  lastError.clear();
  // An override is remembered only once it is bound, so a port that cannot
  // be had does not make every later start fail too.
  uint16_t port = portOverride != 0 ? portOverride : cfg.Port;
  if (bindLoopbackOnly && portOverride == 0) port = 0;

  std::optional<network::LANInfo> lan;
  if (!bindLoopbackOnly) {
    lock.unlock();
    lan = network::ActiveLANIPv4();
    lock.lock();
  }

  auto [runCtx, runCancel] = base::WithCancel(base::Context::Background());
  relaySocketPtr v4;
  std::vector<relaySocketPtr> v6;
  std::vector<std::string> v6Addrs;
  std::optional<base::Error> bindErr;
  uint16_t bound = 0;
  if (bindLoopbackOnly) {
    auto s4 = dataPlane->ListenIPv4(bindAddressFor("127.0.0.1", port));
    if (!s4) {
      bindErr = s4.error();
    } else {
      v4 = *s4;
      bound = v4->localPort;
      auto s6 = dataPlane->ListenIPv6(bindAddressFor("::1", bound), "::1");
      if (!s6) {
        bindErr = s6.error();
      } else {
        v6.push_back(*s6);
        v6Addrs.push_back("::1");
      }
    }
  } else {
    auto s4 = dataPlane->ListenIPv4(bindAddressFor("", port));
    if (!s4) {
      bindErr = s4.error();
    } else {
      v4 = *s4;
      bound = v4->localPort;
      lock.unlock();
      auto addrs = network::GlobalIPv6Addresses(kMaxGlobalIPv6Sockets);
      lock.lock();
      for (const auto& addr : addrs) {
        auto s6 = dataPlane->ListenIPv6(bindAddressFor(addr, bound), addr);
        if (!s6) continue;
        v6.push_back(*s6);
        v6Addrs.push_back(addr);
      }
    }
  }
  if (bindErr) {
    runCancel();
    if (v4) (void)v4->closeOnce();
    for (auto& s : v6) (void)s->closeOnce();
    lastError = bindErr->Message();
    lock.unlock();
    appendLog("启动失败：" + bindErr->Message(), LogLevel::Error);
    return base::Err(*bindErr);
  }

  if (portOverride != 0 && portOverride != cfg.Port) {
    cfg.Port = portOverride;
    (void)takeConfigSnapshotLocked();
  }
  stopCtx = runCtx;
  stopCancel = runCancel;
  std::map<std::string, relaySocketPtr> v6ByAddr;
  for (size_t i = 0; i < v6.size(); ++i) v6ByAddr[v6Addrs[i]] = v6[i];
  size_t v6Count = v6ByAddr.size();
  net.globalIPv6s = v6Addrs;
  boundPort = bound;
  if (lan) {
    net.lanInterface = lan->Interface;
    net.lanIPv4 = lan->IP;
    net.lanNetmask = lan->Netmask;
  } else {
    net.lanInterface.clear();
    net.lanIPv4.clear();
    net.lanNetmask.clear();
  }

  startedAt = base::WallNow();
  hasStarted = true;
  // A new run says its signaling and mapping states anew.
  stateReporter.Reset();
  resetRunMemoryLocked();
  reach->BeginRun();

  net.tunProxyActive = bindLoopbackOnly ? false : network::IsTUNProxyActive();
  isRunning = true;
  rebuildProfileLocked();

  // A run without its read loops or ticker would look alive and serve no
  // one: when the system refuses a thread the start fails instead.
  bool tasksStarted = dataPlane->Start(stopCtx, v4, std::move(v6ByAddr), bound);
  auto ctx = stopCtx;
  if (!bindLoopbackOnly) {
    tasksStarted = wg.Go("relay-maint", [this, ctx] { reach->MaintenanceLoop(ctx); }) && tasksStarted;
  }
  if (!tasksStarted) {
    lock.unlock();
    stopRun();
    base::Error err = base::Errorf("start thread: {}", std::strerror(EAGAIN));
    {
      std::lock_guard<std::mutex> relock(mu);
      lastError = err.Message();
    }
    appendLog("启动失败：" + err.Message(), LogLevel::Error);
    return base::Err(err);
  }
  std::string lanIface = net.lanInterface;
  std::string lanIP = net.lanIPv4;
  bool tun = net.tunProxyActive;
  std::vector<std::string> statics = consoles->StaticIPs();
  lock.unlock();

  bool hasTransport = presence->StartOrRestart();
  std::string stayAwakeRefusal;
  if (!disableSideEffects && !bindLoopbackOnly) stayAwakeRefusal = acquireStayAwake();

  appendLog(
      fmt::format("家庭直连服务已启动，监听 UDP 端口 {}{}", bound,
                  v6Count > 0 ? fmt::format("（含 {} 个 IPv6 地址）", v6Count) : std::string("（仅 IPv4）")));
  if (!bindLoopbackOnly) {
    std::string forced = network::ConfiguredBindInterface();
    if (!forced.empty()) {
      if (!lanIface.empty()) {
        appendLog(fmt::format("已强制绑定指定网卡 {} ({})", lanIface, lanIP));
      } else {
        appendLog(fmt::format("警告：指定的监听网卡 {} 未找到或暂无有效局域网 IPv4，请检查 {} 配置", forced,
                              kBindInterfaceEnv),
                  LogLevel::Warning);
      }
    }
    if (!statics.empty()) appendLog("已启用静态 PS5 探测兜底：" + base::Join(statics, ", "));
  }
  if (!stayAwakeRefusal.empty()) appendLog(stayAwakeRefusal, LogLevel::Warning);
  if (tun) {
    if (!lanIface.empty()) {
      if (platform == "mac") {
        appendLog(fmt::format("检测到代理虚拟网卡（198.18.x.x），已绑定物理网卡 {} ({}) 出站以绕过代理劫持",
                              lanIface, lanIP));
      } else {
        appendLog(fmt::format("检测到代理虚拟网卡（198.18.x.x），局域网扫描已绑定物理网卡 {} ({})", lanIface,
                              lanIP));
      }
    } else {
      appendLog("检测到代理虚拟网卡（198.18.x.x），若外网连接受影响请启用 TUN 分流/绕过 LAN 与游戏端口");
    }
  }
  if (hasTransport) presence->Publish(false);
  if (!bindLoopbackOnly) {
    std::lock_guard<std::mutex> relock(mu);
    if (isRunning && stopCtx) wg.Go("relay-refresh", [this] { RefreshNetworkAndHosts(); });
  }
  notifyChange(true);
  return base::Ok();
}

void RelayServer::stopRun() {
  std::unique_lock<std::mutex> lock(mu);
  if (!isRunning) return;
  isRunning = false;
  base::CancelFunc cancel = std::move(stopCancel);
  stopCancel = nullptr;
  consoles->EndRun();
  dataPlane->EndRun();
  knocks->EndRun();
  lock.unlock();

  if (cancel) cancel();
  presence->Stop();
  wg.Wait();
  dataPlane->Wait();
  reach->RemovePortMappings();
  if (!disableSideEffects && !bindLoopbackOnly) releaseStayAwake();
  appendLog("家庭直连服务已停止");
  notifyChange(true);
}

void RelayServer::RefreshNetworkAndHosts() {
  base::ContextPtr ctx;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning || bindLoopbackOnly) {
      rebuildProfileLocked();
      ctx.reset();
    } else {
      ctx = stopCtx;
    }
  }
  if (ctx) {
    reach->RefreshEndpoints(ctx, true);
    consoles->Scan(true);
  }
  notifyChange(true);
}

}  // namespace tessaro::relay
