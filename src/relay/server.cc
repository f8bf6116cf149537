// Construction, start and stop of the relay, the per-socket read loops with
// their error backoff and retirement.
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/wake_fd.h"
#include "network/batch_io.h"
#include "network/interfaces.h"
#include "network/socket_sys.h"
#include "network/stun.h"
#include "platform/device_name.h"
#include "platform/files.h"
#include "profile/config.h"
#include "profile/pairing.h"
#include "protocol/seal.h"
#include "relay/host_services.h"
#include "relay/read_spin.h"
#include "relay/relay_server.h"
#include "relay/session.h"

namespace tessaro::relay {

namespace {

constexpr size_t kReadBufferSize = 4096;
// Phone datagrams taken with one system call.
constexpr int kReadBatch = 16;
constexpr auto kReadErrorFirstWait = std::chrono::milliseconds(10);
constexpr auto kReadErrorCeiling = std::chrono::milliseconds(250);
constexpr int kReadErrorsBeforeRetirement = 8;
constexpr int kMaxGlobalIPv6Sockets = 6;
constexpr const char* kBindInterfaceEnv = "TESSARO_BIND_INTERFACE";

std::string bindAddressFor(const std::string& host, uint16_t port) {
  return network::JoinHostPort(host, port);
}

}  // namespace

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
  s->readSpinSlots = std::make_unique<ReadSpinSlots>(opts.ReadSpinSlots < 0 ? ReadSpinSlots::ForThisMachine()
                                                                            : opts.ReadSpinSlots);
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
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->rebuildProfileLocked();
  }
  return s;
}

bool RelayServer::IsRunning() {
  std::lock_guard<std::mutex> lock(mu);
  return isRunning;
}

base::Result<relaySocketPtr> RelayServer::listenUDP4Relay(const std::string& address) {
  return listenUDP4(address);
}

base::Result<relaySocketPtr> RelayServer::listenUDP6Relay(const std::string& address,
                                                          const std::string& boundHost) {
  return listenUDP6(address, boundHost);
}

base::Status RelayServer::Start(uint16_t portOverride) {
  std::lock_guard<std::mutex> run(runMu);
  return startRun(portOverride);
}

void RelayServer::Stop() {
  std::lock_guard<std::mutex> run(runMu);
  stopRun();
}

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
    auto s4 = listenUDP4Relay(bindAddressFor("127.0.0.1", port));
    if (!s4) {
      bindErr = s4.error();
    } else {
      v4 = *s4;
      bound = v4->localPort;
      auto s6 = listenUDP6Relay(bindAddressFor("::1", bound), "::1");
      if (!s6) {
        bindErr = s6.error();
      } else {
        v6.push_back(*s6);
        v6Addrs.push_back("::1");
      }
    }
  } else {
    auto s4 = listenUDP4Relay(bindAddressFor("", port));
    if (!s4) {
      bindErr = s4.error();
    } else {
      v4 = *s4;
      bound = v4->localPort;
      lock.unlock();
      auto addrs = network::GlobalIPv6Addresses(kMaxGlobalIPv6Sockets);
      lock.lock();
      for (const auto& addr : addrs) {
        auto s6 = listenUDP6Relay(bindAddressFor(addr, bound), addr);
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
  ipv4Sock = v4;
  ipv6Socks.clear();
  for (size_t i = 0; i < v6.size(); ++i) ipv6Socks[v6Addrs[i]] = v6[i];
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
  rateWindowStart = base::MonoNow();
  rateWindowBytes = 0;
  currentBytesPerSecond = 0;
  packetsForwarded = 0;
  bytesForwarded = 0;
  nackRetransmits = 0;
  fecPacketsSent = 0;
  clientFECRecovered = 0;
  uplinkDuplicatesDropped = 0;
  migrations = 0;
  totalSessions = 0;
  completedSessionSec = 0;
  lastDisconnectedClient.clear();
  lastDisconnectedDur = {};
  resetRunMemoryLocked();
  reach->BeginRun();

  net.tunProxyActive = bindLoopbackOnly ? false : network::IsTUNProxyActive();
  isRunning = true;
  rebuildProfileLocked();

  // A run without its read loops or ticker would look alive and serve no
  // one: when the system refuses a thread the start fails instead.
  bool tasksStarted = startRelaySocketLoopLocked(ipv4Sock);
  for (const auto& addr : v6Addrs) tasksStarted = startRelaySocketLoopLocked(ipv6Socks[addr]) && tasksStarted;
  auto ctx = stopCtx;
  tasksStarted = wg.Go("relay-ticker", [this, ctx] { tickerLoop(ctx); }) && tasksStarted;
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
  size_t v6Count = ipv6Socks.size();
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
  relaySocketPtr v4 = std::move(ipv4Sock);
  ipv4Sock.reset();
  std::map<std::string, relaySocketPtr> v6;
  v6.swap(ipv6Socks);
  std::vector<std::shared_ptr<sessionState>> ended = table.All();
  for (auto& s : ended) endSessionLocked(s);
  knocks->EndRun();
  currentBytesPerSecond = 0;
  lock.unlock();

  if (cancel) cancel();
  if (v4) (void)v4->closeOnce();
  for (auto& [addr, s] : v6) (void)s->closeOnce();
  presence->Stop();
  wg.Wait();
  reach->RemovePortMappings();
  if (!disableSideEffects && !bindLoopbackOnly) releaseStayAwake();
  ended.clear();
  appendLog("家庭直连服务已停止");
  notifyChange(true);
}

bool RelayServer::startRelaySocketLoopLocked(const relaySocketPtr& sock) {
  if (!sock || !stopCtx) return false;
  auto ctx = stopCtx;
  return wg.Go(sock->isIPv6 ? "relay-read6" : "relay-read4", [this, sock, ctx] { readLoop(sock, ctx); });
}

void RelayServer::readLoop(relaySocketPtr sock, base::ContextPtr stop) {
  relayThreadPin pin(!disableSideEffects, "relay-read");
  base::Duration firstWait = socketErrBaseBackoff > base::Duration::zero()
                                 ? socketErrBaseBackoff
                                 : base::Duration(kReadErrorFirstWait);
  base::Duration ceiling =
      socketErrMaxBackoff > base::Duration::zero() ? socketErrMaxBackoff : base::Duration(kReadErrorCeiling);
  ceiling = std::max(ceiling, firstWait);
  int maxErrors = socketErrMaxRetries > 0 ? socketErrMaxRetries : kReadErrorsBeforeRetirement;
  // A few buffers serve every datagram of this socket, filled by one
  // recvmmsg; the dispatcher works on a view of each and copies only what
  // must outlive the call. With GRO a buffer may hold a run of one phone's
  // datagrams coalesced by the kernel, so each must take the largest run;
  // left uninitialised, only the pages reads reach become resident.
  network::DatagramReader reader(kReadBatch);
  const size_t slotSize =
      reader.enableGRO(sock->fd()) ? network::DatagramReader::kMaxCoalesced : kReadBufferSize;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[slotSize * kReadBatch]);
  for (int i = 0; i < kReadBatch; ++i) reader.setBuffer(i, buf.get() + i * slotSize, slotSize);
  base::Duration backoff = firstWait;
  int errors = 0;
  base::sys::PollEntry fds[2] = {{sock->fd(), base::kPollIn, 0}, {stop->Done(), base::kPollIn, 0}};
  std::string pollError;
  for (;;) {
    int n = reader.receive(sock->fd(), network::kReceiveDontWait);
    if (n >= 0) {
      if (sock->isClosed() || stop->IsDone()) return;
      backoff = firstWait;
      errors = 0;
      for (int i = 0; i < n; ++i) {
        const sockaddr_storage& from = reader.from(i);
        if (from.ss_family != AF_INET && from.ss_family != AF_INET6) continue;
        // A datagram larger than the buffer cannot be one of ours: drop it
        // rather than act on a truncated copy.
        if (reader.truncated(i)) continue;
        UDPAddr src = UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), reader.fromLen(i));
        // A coalesced run goes back to its datagrams, in order; each is
        // held to the same size bound as a single read.
        const uint8_t* data = buf.get() + i * slotSize;
        const size_t len = reader.length(i);
        const size_t seg = reader.segmentSize(i);
        if (seg > kReadBufferSize) continue;
        for (size_t off = 0; off < len; off += seg) {
          handleInboundDatagram(base::ByteView(data + off, std::min(seg, len - off)), src, sock);
        }
      }
      continue;
    }
    int err = network::sys::LastError();
    if (network::sys::WouldBlock(err)) {
      fds[0].revents = fds[1].revents = 0;
      int r = base::sys::PollFds(fds, 2, -1, &pollError);
      if (r < 0)
        err = network::sys::LastError();
      else {
        if (fds[1].revents != 0 || stop->IsDone() || sock->isClosed()) return;
        continue;
      }
    }
    if (stop->IsDone() || sock->isClosed()) return;
    if (network::sys::Interrupted(err)) continue;
    base::Error readErr =
        base::Errorf("read udp {}: {}", sock->isIPv6 ? "[" + sock->boundHost + "]" : std::string(""),
                     network::sys::StrError(err));
    if (isFatalSocketErrno(err)) {
      retireBrokenRelaySocket(sock, readErr);
      return;
    }
    ++errors;
    if (errors >= maxErrors) {
      retireBrokenRelaySocket(sock, base::Wrapf(readErr, "连续读取异常 {} 次: ", errors));
      return;
    }
    if (stop->WaitFor(backoff)) return;
    backoff = std::min(backoff * 2, ceiling);
  }
}

void RelayServer::retireBrokenRelaySocket(const relaySocketPtr& sock, const base::Error& err) {
  (void)sock->closeOnce();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning) return;
    if (sock->isIPv6) {
      auto it = ipv6Socks.find(sock->boundHost);
      if (it != ipv6Socks.end() && it->second == sock) {
        ipv6Socks.erase(it);
        net.globalIPv6s = activeBoundIPv6sLocked(net.globalIPv6s);
        rebuildProfileLocked();
        line = fmt::format("IPv6 监听套接字异常已熔断清理（{}：{}），将自动重绑", sock->boundHost,
                           err.Message());
      }
    } else if (ipv4Sock == sock) {
      ipv4Sock.reset();
      line = fmt::format("IPv4 监听套接字异常已熔断清理（UDP {}：{}），将自动恢复", sock->localPort,
                         err.Message());
    }
  }
  if (line.empty()) return;
  reach->TriggerNetworkRecovery();
  appendLog(line);
}

bool RelayServer::ensureIPv4SocketLocked(const std::string& ifaceName) {
  if (!isRunning || bindLoopbackOnly || !stopCtx) return false;
  if (ipv4Sock && !ipv4Sock->isClosed()) return false;
  // The bind itself is on all addresses; the interface name only matters
  // for a platform that binds per interface, so a retry without it is the
  // same call here.
  (void)ifaceName;
  auto s4 = listenUDP4Relay(bindAddressFor("", boundPort));
  if (!s4) return false;
  if (!startRelaySocketLoopLocked(*s4)) {
    (void)(*s4)->closeOnce();
    return false;
  }
  ipv4Sock = *s4;
  return true;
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
