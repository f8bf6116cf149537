#include "webui/server.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/strings.h"
#include "base/wake_fd.h"
#include "buildinfo/buildinfo.h"
#include "network/address.h"
#include "network/socket_sys.h"
#include "platform/autostart.h"
#include "platform/firewall.h"
#include "relay/diagnostics/health.h"
#include "relay/relay_server.h"
#include "webui/access.h"
#include "webui/access_page.h"
#include "webui/assets.h"
#include "webui/http_server.h"
#include "webui/http_util.h"
#include "webui/task_runner.h"

namespace tessaro::webui {

namespace {

using namespace std::chrono_literals;

constexpr const char* kAnyIPv4 = "0.0.0.0";
constexpr const char* kCommitHeader = "X-Tessaro-Commit";
constexpr const char* kIndexAsset = "index.html";
constexpr const char* kForbiddenLAN = "forbidden: LAN access only";
constexpr const char* kForbiddenHost = "forbidden: unknown host";
constexpr auto kEventInterval = 1s;
constexpr auto kFirewallCacheTTL = 10s;
constexpr auto kHeaderReadTimeout = 5s;
// Console requests are a few hundred bytes: a body still coming in after
// this is held open on purpose.
constexpr auto kRequestReadTimeout = 10s;
// What LAN devices may hold open. The total is lowered to what the
// process's descriptor limit allows; one address can never take it all.
constexpr unsigned kMaxConnections = 2048;
constexpr unsigned kMaxConnectionsPerAddress = 64;
// Of those, the ones only this machine may take (the desktop window, the
// pairing command, a browser on the box).
constexpr unsigned kLoopbackConnections = 64;
// Past this many open event streams the oldest is closed (its page opens a
// new one when it is still there).
constexpr size_t kMaxEventStreams = 1024;
// Handlers are short (state builds, relay calls); the loop never waits for
// them.
constexpr unsigned kHandlerWorkers = 4;
constexpr size_t kMaxRefreshTasks = 4;
// Bodies are read only for requests that pass the access rules, and before
// the handler runs; no console request comes near either bound.
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr size_t kMaxBodyMemory = 8 << 20;

}  // namespace

HostHooks platformHostHooks() {
  HostHooks h;
  h.checkFirewallRule = platform::CheckFirewallRule;
  h.addFirewallRuleElevated = platform::AddFirewallRuleElevated;
  h.getAutoStart = platform::GetAutoStart;
  h.setAutoStart = platform::SetAutoStart;
  h.firewallRuleChecked = platform::FirewallRuleCheckable();
  return h;
}

std::unique_ptr<Server> NewServer(relay::RelayServer& relay) { return NewServer(relay, platformHostHooks()); }

// Fills each empty hook from the platform's set, so later code can call all four without testing
// them. The firewallRuleChecked flag has no unset state, so the caller's value stands even when
// the check itself comes from the defaults.
std::unique_ptr<Server> NewServer(relay::RelayServer& relay, HostHooks hooks) {
  HostHooks defaults = platformHostHooks();
  if (!hooks.checkFirewallRule) hooks.checkFirewallRule = defaults.checkFirewallRule;
  if (!hooks.addFirewallRuleElevated) hooks.addFirewallRuleElevated = defaults.addFirewallRuleElevated;
  if (!hooks.getAutoStart) hooks.getAutoStart = defaults.getAutoStart;
  if (!hooks.setAutoStart) hooks.setAutoStart = defaults.setAutoStart;
  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  return std::unique_ptr<Server>(new Server(relay, std::move(hooks)));
}

// The random token exists from construction on; a fixed token given at the start replaces it.
Server::Server(relay::RelayServer& relay, HostHooks h)
    : relayServer(relay),
      hooks(std::move(h)),
      token(newAccessToken()),
      tasks(std::make_unique<taskRunner>("webui-refresh", kMaxRefreshTasks)) {
  std::tie(closeCtx, closeCancel) = base::WithCancel(base::Context::Background());
}

Server::~Server() { Close(); }

base::Result<std::string> Server::StartWithOptions(const network::HostPort& listen, bool lan,
                                                   const std::string& fixedToken, bool allowTokenless) {
  if (httpServer) return base::Err("console server already started");
  consoleAccess access = resolveConsoleAccess(listen, lan, fixedToken, allowTokenless);
  lanMode = access.lanMode;
  allowTokenlessLAN = access.allowTokenless;
  if (!access.fixedToken.empty()) {
    std::lock_guard<std::mutex> lock(tokenMu);
    token = access.fixedToken;
    tokenFixed = true;
  } else if (!keptToken.empty()) {
    std::lock_guard<std::mutex> lock(tokenMu);
    token = keptToken;
  }

  char own[256] = {};
  if (::gethostname(own, sizeof own - 1) != 0) own[0] = '\0';
  hostNames = ownHostNames(own, extraHostNames);

  // A page that cannot be served is a broken build; refuse before binding.
  auto assets = AssetDir::Open();
  if (!assets) return base::Err(assets.error());

  std::string host = listen.host.empty() ? std::string(kAnyIPv4) : listen.host;
  // A client that goes away mid-response must not end the process.
  network::sys::IgnoreBrokenPipes();
  httpLimits limits;
  limits.headerTimeout = kHeaderReadTimeout;
  limits.requestTimeout = kRequestReadTimeout;
  limits.loopbackReserve = kLoopbackConnections;
  limits.maxBodyMemory = kMaxBodyMemory;
  limits.maxConnections = kMaxConnections;
  limits.maxPerAddress = kMaxConnectionsPerAddress;
  limits.maxStreams = kMaxEventStreams;
  limits.maxBodyBytes = kMaxBodyBytes;
  limits.workers = kHandlerWorkers;
  httpHeaders always;
  if (buildinfo::GitCommit[0] != '\0') always.emplace_back(kCommitHeader, buildinfo::GitCommit);
  const bool filtered = lanMode;
  auto started = httpServer::Listen(
      host, listen.port, limits,
      [filtered](const std::string& remote) {
        using kind = httpServer::clientKind;
        if (!webui::isClientIPAllowed(filtered, remote)) return kind::refused;
        auto hp = network::SplitHostPort(remote);
        return hp && isLoopbackHost(hp->host) ? kind::local : kind::lan;
      },
      [this](const httpRequest& req, httpResponse& res) { dispatch(req, res); }, std::move(always),
      [this](const httpRequest& req, httpResponse& res) { return gateRequest(req, res); });
  if (!started) return base::Err(started.error());
  httpServer = std::move(*started);
  addr = httpServer->Address();
  boundPort = httpServer->Port();
  pump = std::thread([this] { pumpEvents(); });
  return BaseURL();
}

void Server::AllowHostNames(std::vector<std::string> names) { extraHostNames = std::move(names); }

std::string Server::BaseURL() const {
  if (allowTokenlessLAN) return fmt::format("http://{}/", addr);
  return fmt::format("http://{}/?token={}", addr, Token());
}

std::string Server::LANBaseURL(const std::string& hostIn) {
  std::string host(base::TrimSpace(hostIn));
  if (host.empty()) host = std::string(base::TrimSpace(relayServer.Snapshot().LANIPv4));
  if (host.empty()) host = "127.0.0.1";
  uint16_t port = boundPort;
  if (port == 0) {
    if (auto hp = network::SplitHostPort(addr)) port = hp->port;
  }
  if (allowTokenlessLAN) return fmt::format("http://{}:{}/", host, port);
  return fmt::format("http://{}:{}/?token={}", host, port, Token());
}

std::string Server::Token() const {
  std::lock_guard<std::mutex> lock(tokenMu);
  return token;
}

void Server::KeepToken(std::string kept, std::function<base::Status(const std::string&)> keep) {
  keptToken = std::move(kept);
  keepToken = std::move(keep);
}

void Server::SetAccessHelp(accessHelp help) { accessHelpText = std::move(help); }

uint16_t Server::BoundPort() const { return boundPort; }

void Server::NotifyStateChanged() { stateChanged.Signal(); }

bool Server::TimersArmed() const {
  return eventTimerArmed.load() || (httpServer != nullptr && httpServer->SweepArmed());
}

// Takes the lock because streams are added by handlers and removed by their close notices on other
// threads.
size_t Server::subscriberCount() {
  std::lock_guard<std::mutex> lock(subs->subMu);
  return subs->subscribers.size();
}

// The order matters: cancelling wakes the event thread, which is joined before the HTTP server
// closes, so it sends nothing during that shutdown. Refresh tasks are ended last. A server that
// never started has no thread and no listener, and both are skipped, so the destructor can call
// this in any state. The closed flag is a plain bool, so calls must not overlap.
void Server::Close() {
  if (closed) return;
  closed = true;
  closeCancel();
  if (pump.joinable()) pump.join();
  if (httpServer) httpServer->Close();
  tasks->shutdown();
}

// ---- access control and routing ----

bool Server::isClientIPAllowed(const httpRequest& req) const {
  return webui::isClientIPAllowed(lanMode, req.remoteAddr);
}

bool Server::isAuthorized(const httpRequest& req) const {
  requestCredentials c;
  if (auto q = queryParam(req.target, kTokenQuery)) {
    c.hasQueryToken = true;
    c.queryToken = std::move(*q);
  }
  if (req.hasHeader(kTokenHeader)) {
    c.hasHeaderToken = true;
    c.headerToken = req.header(kTokenHeader);
  }
  size_t cookies = req.headerCount("Cookie");
  for (size_t i = 0; i < cookies && !c.hasCookieToken; ++i) {
    c.hasCookieToken = findCookie(req.header("Cookie", i), kTokenCookieName, c.cookieToken);
  }
  return webui::isAuthorized(allowTokenlessLAN, Token(), c);
}

bool Server::admitClient(const httpRequest& req, httpResponse& res) const {
  if (!isClientIPAllowed(req)) {
    writePlain(res, 403, kForbiddenLAN);
    return false;
  }
  if (!isAllowedHost(req.header("Host"), hostNames)) {
    writePlain(res, 403, kForbiddenHost);
    return false;
  }
  return true;
}

bool Server::withAuth(const httpRequest& req, httpResponse& res) const {
  if (!admitClient(req, res)) return false;
  if (!isAuthorized(req)) {
    writeUnauthorized(req, res, accessHelpText);
    return false;
  }
  return true;
}

const Server::route* Server::findRoute(const std::string& path) {
  static const route kRoutes[] = {
      {"/api/state", false, &Server::handleState},
      {"/api/events", false, &Server::handleEvents},
      {"/api/qr.png", false, &Server::handleQRPNG},
      {"/api/qr.svg", false, &Server::handleQRSVG},
      {"/api/toggle", true, &Server::handleToggle},
      {"/api/refresh", true, &Server::handleRefresh},
      {"/api/config", true, &Server::handleConfig},
      {"/api/services", true, &Server::handleServices},
      {"/api/wol/devices", true, &Server::handleWOLDevices},
      {"/api/wol/delete", true, &Server::handleWOLDelete},
      {"/api/wol/wake", true, &Server::handleWOLWake},
      {"/api/regenerate-secret", true, &Server::handleRegenerateSecret},
      {"/api/regenerate-console-token", true, &Server::handleRegenerateConsoleToken},
      {"/api/autostart", true, &Server::handleAutostart},
      {"/api/firewall", true, &Server::handleFirewall},
      {"/api/logs/export", false, &Server::handleLogsExport},
  };
  for (const auto& r : kRoutes) {
    if (path == r.path) return &r;
  }
  return nullptr;
}

bool Server::gateRequest(const httpRequest& req, httpResponse& res) const {
  const std::string& path = req.path;
  if (const route* r = findRoute(path)) {
    if (!withAuth(req, res)) return false;
    if (r->postOnly) {
      if (req.method != "POST") {
        writePlain(res, 405, "method not allowed");
        return false;
      }
      if (isCrossSiteRequest(req.hasHeader("Origin"), req.header("Origin"), req.header("Host"))) {
        writePlain(res, 403, "forbidden: cross-site request");
        return false;
      }
    }
    return true;
  }
  if (path == "/assets") return admitClient(req, res);
  if (base::HasPrefix(path, "/assets/")) return withAuth(req, res);
  if (!admitClient(req, res)) return false;
  if (!isAuthorized(req)) {
    writeUnauthorized(req, res, accessHelpText);
    return false;
  }
  return true;
}

void Server::dispatch(const httpRequest& req, httpResponse& res) {
  // The HTTP server has judged the header already; the same rules again
  // cost little and keep every way in behind them.
  if (!gateRequest(req, res)) return;
  const std::string& path = req.path;
  if (const route* r = findRoute(path)) {
    (this->*(r->fn))(req, res);
    return;
  }
  if (path == "/assets") {
    res.redirect("/assets/", 301);
    return;
  }
  if (base::HasPrefix(path, "/assets/")) {
    handlePage(req, res, path.substr(std::strlen("/assets")), false);
    return;
  }
  handlePage(req, res, path, path == "/");
}

void Server::handlePage(const httpRequest& req, httpResponse& res, const std::string& path, bool root) {
  auto assets = AssetDir::Open();
  if (root) {
    if (!allowTokenlessLAN) {
      auto q = queryParam(req.target, kTokenQuery);
      std::string current = Token();
      if (q && tokenMatches(*q, current)) {
        res.setHeader("Set-Cookie",
                      fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookieName, current));
      }
    }
    auto page = assets ? assets->Read(kIndexAsset) : std::nullopt;
    if (!page) {
      writePlain(res, 500, "missing asset");
      return;
    }
    res.setHeader("Cache-Control", "no-store");
    res.status = 200;
    res.setContent(std::string(page->data(), page->size()), "text/html; charset=utf-8");
    return;
  }
  res.setHeader("Cache-Control", "no-store");
  std::string_view file = path;
  if (file == "/") file = kIndexAsset;
  if (base::HasSuffix(file, "/index.html")) {
    // Static file servers name a directory's page by the directory.
    res.redirect("./", 301);
    return;
  }
  auto data = assets ? assets->Read(file) : std::nullopt;
  if (!data) {
    writePlain(res, 404, "404 page not found");
    return;
  }
  std::string type = contentTypeForName(file);
  res.status = 200;
  res.setContent(std::string(data->data(), data->size()), type.empty() ? "application/octet-stream" : type);
}

void Server::handleState(const httpRequest&, httpResponse& res) {
  writeJSON(res, 200, UIStateToJSON(buildUIState()));
}

std::string Server::stateEvent() {
  return fmt::format("event: state\ndata: {}\n\n", base::DumpJSON(UIStateToJSON(buildUIState(false))));
}

void Server::handleEvents(const httpRequest&, httpResponse& res) {
  std::shared_ptr<httpStream> stream = res.openStream("text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Connection", "keep-alive");
  stream->Send(stateEvent());
  {
    std::lock_guard<std::mutex> lock(subs->subMu);
    subs->subscribers.insert(stream);
  }
  subscribed.Signal();
  std::weak_ptr<subscriberSet> set = subs;
  std::weak_ptr<httpStream> self = stream;
  stream->OnClose([set, self] {
    auto s = set.lock();
    auto st = self.lock();
    if (!s || !st) return;
    std::lock_guard<std::mutex> lock(s->subMu);
    s->subscribers.erase(st);
  });
}

void Server::pumpEvents() {
  base::SetThreadName("webui-events");
  auto next = base::MonoNow() + kEventInterval;
  for (;;) {
    bool open;
    {
      std::lock_guard<std::mutex> lock(subs->subMu);
      open = !subs->subscribers.empty();
    }
    eventTimerArmed = open;
    std::string pollError;
    if (!open) {
      // No stream to feed: no timer and no state builds until one opens
      // (each stream gets its first event from its own request). Changes
      // nobody heard are dropped before the wait, never after it: one that
      // comes once a stream is open must reach that stream at once, even
      // when this thread wakes late.
      (void)stateChanged.TryTake();
      base::sys::PollEntry idle[2] = {{subscribed.Fd(), base::kPollIn, 0},
                                      {closeCtx->Done(), base::kPollIn, 0}};
      (void)base::sys::PollFds(idle, 2, -1, &pollError);
      if (closeCtx->IsDone()) return;
      subscribed.TryTake();
      next = base::MonoNow() + kEventInterval;
      continue;
    }
    auto now = base::MonoNow();
    auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    base::sys::PollEntry fds[2] = {{stateChanged.Fd(), base::kPollIn, 0},
                                   {closeCtx->Done(), base::kPollIn, 0}};
    (void)base::sys::PollFds(fds, 2, static_cast<int>(std::max<int64_t>(waitMs, 0)), &pollError);
    if (closeCtx->IsDone()) return;
    subscribed.TryTake();
    bool changed = stateChanged.TryTake();
    now = base::MonoNow();
    if (!changed && now < next) continue;
    next = now + kEventInterval;
    std::vector<std::shared_ptr<httpStream>> targets;
    {
      std::lock_guard<std::mutex> lock(subs->subMu);
      targets.assign(subs->subscribers.begin(), subs->subscribers.end());
    }
    if (targets.empty()) continue;
    auto event = std::make_shared<const std::string>(stateEvent());
    for (const auto& t : targets) t->Send(event);
  }
}

// ---- state ----

UIState Server::buildUIState(bool mayCheck) {
  UIState u;
  u.Snapshot = relayServer.Snapshot();
  relay::Snapshot& s = u.Snapshot;
  bool fwAllowed = cachedFirewallAllowed(s.BoundPort, mayCheck);
  bool fwKnown = hooks.firewallRuleChecked;
  if (fwKnown && s.Health) s.Health->FirewallOK = fwAllowed;
  relay::ApplyHealthVerdict(s, relay::EvaluateHealth(s, fwKnown, fwAllowed));
  s.CompactDiagnosticText = relay::FormatCompactDiagnosticCard(s, fwKnown, fwAllowed);
  u.AutoStart = hooks.getAutoStart();
  u.FirewallAllowed = fwAllowed;
  u.AppVersion = buildinfo::Version;
  u.GitCommit = buildinfo::GitCommit;
  u.GitTag = buildinfo::GitTag;
  u.GOOS = std::string(currentGOOS());
  u.LANMode = lanMode;
  return u;
}

bool Server::cachedFirewallAllowed(uint16_t port, bool mayCheck) {
  if (port == 0) return false;
  {
    std::lock_guard<std::mutex> lock(fwMu);
    if (fwCacheValid && fwCachePort == port && base::MonoNow() - fwCacheAt < kFirewallCacheTTL) {
      return fwCacheValue;
    }
    if (!mayCheck) {
      // The event stream's thread: the check (netsh, up to seconds) runs
      // elsewhere and its answer comes with the next event.
      bool last = fwCachePort == port && fwCacheAt != base::MonoTime{} && fwCacheValue;
      if (!fwChecking && !closeCtx->IsDone()) {
        fwChecking = true;
        tasks->enqueue([this, port] {
          bool allowed = hooks.checkFirewallRule(port);
          {
            std::lock_guard<std::mutex> lock(fwMu);
            fwChecking = false;
            fwCachePort = port;
            fwCacheAt = base::MonoNow();
            fwCacheValid = true;
            fwCacheValue = allowed;
          }
          NotifyStateChanged();
        });
      }
      return last;
    }
  }
  bool allowed = hooks.checkFirewallRule(port);
  std::lock_guard<std::mutex> lock(fwMu);
  fwCachePort = port;
  fwCacheAt = base::MonoNow();
  fwCacheValid = true;
  fwCacheValue = allowed;
  return allowed;
}

void Server::invalidateFirewallCache() {
  std::lock_guard<std::mutex> lock(fwMu);
  // Clearing the flag is enough, since the other cache fields are used only while it is set.
  fwCacheValid = false;
}

}  // namespace tessaro::webui
