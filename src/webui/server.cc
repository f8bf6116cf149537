#include "webui/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "network/address.h"
#include "platform/autostart.h"
#include "platform/firewall.h"
#include "relay/health.h"
#include "relay/relay_server.h"
#include "webui/access.h"
#include "webui/assets.h"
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
constexpr int kSubscriberQueueSize = 4;
constexpr auto kEventInterval = 1s;
constexpr auto kCloseWait = 2s;
constexpr auto kStartWait = 2s;
constexpr auto kStartPoll = 1ms;
constexpr auto kFirewallCacheTTL = 10s;
constexpr time_t kHeaderReadTimeoutSec = 5;
// The cap only bounds what a flood of idle connections can cost.
constexpr size_t kMaxConnectionTasks = 128;
constexpr size_t kMaxRefreshTasks = 4;
// Bodies are read before a handler runs, so an unauthorized client could
// otherwise make the server buffer any amount; no console request comes
// near this.
constexpr size_t kMaxBodyBytes = 1 << 20;

// The socket options of the listener: address reuse (never port sharing, so
// a second console cannot take over the port) and no inheritance by the
// programs the base station starts.
void listenerSocketOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int flags = ::fcntl(sock, F_GETFD);
  if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

std::string boundAddressText(int sock, uint16_t& port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return "";
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  port = ntohs(sa.sin_port);
  return network::JoinHostPort(buf, port);
}

}  // namespace

// The HTTP server with access to its listening socket, so the real bound
// address can be read back.
class listenServer : public httplib::Server {
 public:
  int listeningSocket() const { return svr_sock_; }
};

// A subscriber's wake-ups: room for a few, further ones dropped; its
// descriptor is readable while any wait.
class notifyQueue {
 public:
  explicit notifyQueue(int capacity) : capacity_(capacity) {}

  bool Offer() {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_ >= capacity_) return false;
    ++pending_;
    wake_.Signal();
    return true;
  }

  bool TryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_ == 0) return false;
    --pending_;
    wake_.TryTake();
    if (pending_ > 0) wake_.Signal();
    return true;
  }

  int Fd() const { return wake_.Fd(); }

 private:
  const int capacity_;
  std::mutex mu_;
  int pending_ = 0;
  base::WakeQueue wake_;
};

// Lets Close stop waiting for slow connections without freeing what their
// handlers use: once closed, a handler that has not started yet answers
// without touching the console, and Close waits only for those already
// inside.
class handlerGate {
 public:
  bool Enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--active_ == 0) cv_.notify_all();
  }
  void CloseAndDrain() {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    cv_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool closed_ = false;
};

namespace {

class gateGuard {
 public:
  explicit gateGuard(handlerGate& g) : g_(g), entered_(g.Enter()) {}
  ~gateGuard() {
    if (entered_) g_.Leave();
  }
  gateGuard(const gateGuard&) = delete;
  gateGuard& operator=(const gateGuard&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  handlerGate& g_;
  bool entered_;
};

}  // namespace

// What the serving task shares with Close. The task holds it too, so a task
// that Close stops waiting for still finds its server alive.
struct Server::runtime {
  listenServer http;
  std::shared_ptr<handlerGate> gate = std::make_shared<handlerGate>();
  std::thread listener;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

HostHooks platformHostHooks() {
  HostHooks h;
  h.checkFirewallRule = platform::CheckFirewallRule;
  h.addFirewallRuleElevated = platform::AddFirewallRuleElevated;
  h.getAutoStart = platform::GetAutoStart;
  h.setAutoStart = platform::SetAutoStart;
#ifdef _WIN32
  h.firewallRuleChecked = true;
#else
  h.firewallRuleChecked = false;
#endif
  return h;
}

std::unique_ptr<Server> NewServer(relay::RelayServer& relay) { return NewServer(relay, platformHostHooks()); }

std::unique_ptr<Server> NewServer(relay::RelayServer& relay, HostHooks hooks) {
  HostHooks defaults = platformHostHooks();
  if (!hooks.checkFirewallRule) hooks.checkFirewallRule = defaults.checkFirewallRule;
  if (!hooks.addFirewallRuleElevated) hooks.addFirewallRuleElevated = defaults.addFirewallRuleElevated;
  if (!hooks.getAutoStart) hooks.getAutoStart = defaults.getAutoStart;
  if (!hooks.setAutoStart) hooks.setAutoStart = defaults.setAutoStart;
  return std::unique_ptr<Server>(new Server(relay, std::move(hooks)));
}

Server::Server(relay::RelayServer& relay, HostHooks h)
    : relayServer(relay),
      hooks(std::move(h)),
      token(newAccessToken()),
      tasks(std::make_unique<taskRunner>("webui-refresh", kMaxRefreshTasks)) {
  std::tie(closeCtx, closeCancel) = base::WithCancel(base::Context::Background());
}

Server::~Server() { Close(); }

base::Result<std::string> Server::StartWithOptions(const std::string& listenAddr, bool lan,
                                                   const std::string& fixedToken, bool allowTokenless) {
  if (httpServer) return base::Err("console server already started");
  consoleAccess access = resolveConsoleAccess(listenAddr, lan, fixedToken, allowTokenless);
  const std::string& address = access.listenAddr;
  lanMode = access.lanMode;
  allowTokenlessLAN = access.allowTokenless;
  if (!access.fixedToken.empty()) token = access.fixedToken;

  char own[256] = {};
  if (::gethostname(own, sizeof own - 1) != 0) own[0] = '\0';
  hostNames = ownHostNames(own, extraHostNames);

  auto hp = network::SplitHostPort(address);
  if (!hp) return base::Err(base::Errorf("listen tcp4 {}: missing or invalid port in address", address));
  // A page that cannot be served is a broken build; refuse before binding.
  auto assets = AssetDir::Open();
  if (!assets) return base::Err(assets.error());

  auto rt = std::make_shared<runtime>();
  auto& http = rt->http;
  http.set_address_family(AF_INET);
  http.set_socket_options(listenerSocketOptions);
  http.set_read_timeout(kHeaderReadTimeoutSec, 0);
  http.set_payload_max_length(kMaxBodyBytes);
  http.new_task_queue = [] { return new taskRunner("webui-conn", kMaxConnectionTasks); };
  if (buildinfo::GitCommit[0] != '\0') http.set_default_headers({{kCommitHeader, buildinfo::GitCommit}});

  std::shared_ptr<handlerGate> gate = rt->gate;
  auto handler = [this, gate](const httplib::Request& req, httplib::Response& res) {
    gateGuard g(*gate);
    if (!g) {
      writePlain(res, 503, "console is shutting down");
      return;
    }
    dispatch(req, res);
  };
  const std::string anyPath = ".*";
  http.Get(anyPath, handler);
  http.Post(anyPath, httplib::Server::Handler(handler));
  http.Put(anyPath, httplib::Server::Handler(handler));
  http.Patch(anyPath, httplib::Server::Handler(handler));
  http.Delete(anyPath, httplib::Server::Handler(handler));
  http.Options(anyPath, handler);

  std::string host = hp->host.empty() ? std::string(kAnyIPv4) : hp->host;
  errno = 0;
  bool bound = hp->port == 0 ? http.bind_to_any_port(host) >= 0 : http.bind_to_port(host, hp->port);
  if (!bound) {
    int e = errno;
    return base::Err(
        base::Errorf("listen tcp4 {}: {}", address, e != 0 ? std::strerror(e) : "cannot listen"));
  }
  uint16_t port = 0;
  addr = boundAddressText(http.listeningSocket(), port);
  if (addr.empty()) addr = network::JoinHostPort(host, hp->port);
  boundPort = port != 0 ? port : hp->port;

  // A client that goes away mid-response must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  httpServer = rt;
  rt->listener = std::thread([rt] {
    base::SetThreadName("webui-http");
    rt->http.listen_after_bind();
    std::lock_guard<std::mutex> lock(rt->mu);
    rt->done = true;
    rt->cv.notify_all();
  });
  // The library ignores a stop request until its loop runs; wait for that
  // so an early Close is never lost.
  auto deadline = base::MonoNow() + kStartWait;
  while (!http.is_running() && base::MonoNow() < deadline) std::this_thread::sleep_for(kStartPoll);
  return BaseURL();
}

void Server::AllowHostNames(std::vector<std::string> names) { extraHostNames = std::move(names); }

std::string Server::BaseURL() const {
  if (allowTokenlessLAN) return fmt::format("http://{}/", addr);
  return fmt::format("http://{}/?token={}", addr, token);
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
  return fmt::format("http://{}:{}/?token={}", host, port, token);
}

std::string Server::Token() const { return token; }

uint16_t Server::BoundPort() const { return boundPort; }

void Server::NotifyStateChanged() {
  std::lock_guard<std::mutex> lock(subMu);
  for (const auto& q : subscribers) q->Offer();
}

size_t Server::subscriberCount() {
  std::lock_guard<std::mutex> lock(subMu);
  return subscribers.size();
}

void Server::removeSubscriber(const std::shared_ptr<notifyQueue>& q) {
  std::lock_guard<std::mutex> lock(subMu);
  subscribers.erase(q);
}

void Server::Close() {
  if (closed) return;
  closed = true;
  closeCancel();
  if (auto rt = httpServer) {
    rt->http.stop();
    bool finished;
    {
      std::unique_lock<std::mutex> lock(rt->mu);
      finished = rt->cv.wait_for(lock, kCloseWait, [&] { return rt->done; });
    }
    if (finished) {
      rt->listener.join();
    } else {
      // Idle keep-alive connections may linger a few seconds more; they
      // never reach the console again.
      rt->gate->CloseAndDrain();
      rt->listener.detach();
    }
    httpServer.reset();
  }
  tasks->shutdown();
}

// ---- access control and routing ----

bool Server::isClientIPAllowed(const httplib::Request& req) const {
  return webui::isClientIPAllowed(lanMode, req.remote_addr);
}

bool Server::isAuthorized(const httplib::Request& req) const {
  requestCredentials c;
  if (auto q = queryParam(req.target, kTokenQuery)) {
    c.hasQueryToken = true;
    c.queryToken = std::move(*q);
  }
  if (req.has_header(kTokenHeader)) {
    c.hasHeaderToken = true;
    c.headerToken = req.get_header_value(kTokenHeader);
  }
  size_t cookies = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < cookies && !c.hasCookieToken; ++i) {
    c.hasCookieToken = findCookie(req.get_header_value("Cookie", i), kTokenCookieName, c.cookieToken);
  }
  return webui::isAuthorized(allowTokenlessLAN, token, c);
}

bool Server::admitClient(const httplib::Request& req, httplib::Response& res) const {
  if (!isClientIPAllowed(req)) {
    writePlain(res, 403, kForbiddenLAN);
    return false;
  }
  if (!isAllowedHost(req.get_header_value("Host"), hostNames)) {
    writePlain(res, 403, kForbiddenHost);
    return false;
  }
  return true;
}

bool Server::withAuth(const httplib::Request& req, httplib::Response& res) {
  if (!admitClient(req, res)) return false;
  if (!isAuthorized(req)) {
    writePlain(res, 401, "unauthorized");
    return false;
  }
  return true;
}

void Server::dispatch(const httplib::Request& req, httplib::Response& res) {
  using HandlerFn = void (Server::*)(const httplib::Request&, httplib::Response&);
  struct route {
    const char* path;
    bool postOnly;
    HandlerFn fn;
  };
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
      {"/api/autostart", true, &Server::handleAutostart},
      {"/api/firewall", true, &Server::handleFirewall},
      {"/api/logs/export", false, &Server::handleLogsExport},
  };
  const std::string& path = req.path;
  for (const auto& r : kRoutes) {
    if (path != r.path) continue;
    if (!withAuth(req, res)) return;
    if (r.postOnly) {
      if (req.method != "POST") {
        writePlain(res, 405, "method not allowed");
        return;
      }
      if (isCrossSiteRequest(req.has_header("Origin"), req.get_header_value("Origin"),
                             req.get_header_value("Host"))) {
        writePlain(res, 403, "forbidden: cross-site request");
        return;
      }
    }
    (this->*r.fn)(req, res);
    return;
  }
  if (path == "/assets") {
    if (!admitClient(req, res)) return;
    res.set_redirect("/assets/", 301);
    return;
  }
  if (base::HasPrefix(path, "/assets/")) {
    if (!withAuth(req, res)) return;
    handlePage(req, res, path.substr(std::strlen("/assets")), false);
    return;
  }
  if (!admitClient(req, res)) return;
  if (!isAuthorized(req)) {
    writePlain(res, 401, "unauthorized");
    return;
  }
  handlePage(req, res, path, path == "/");
}

void Server::handlePage(const httplib::Request& req, httplib::Response& res, const std::string& path,
                        bool root) {
  auto assets = AssetDir::Open();
  if (root) {
    if (!allowTokenlessLAN) {
      auto q = queryParam(req.target, kTokenQuery);
      if (q && tokenMatches(*q, token)) {
        res.set_header("Set-Cookie",
                       fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookieName, token));
      }
    }
    auto page = assets ? assets->Read(kIndexAsset) : std::nullopt;
    if (!page) {
      writePlain(res, 500, "missing asset");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.status = 200;
    res.set_content(page->data(), page->size(), "text/html; charset=utf-8");
    return;
  }
  res.set_header("Cache-Control", "no-store");
  std::string_view file = path;
  if (file == "/") file = kIndexAsset;
  if (base::HasSuffix(file, "/index.html")) {
    // Static file servers name a directory's page by the directory.
    res.set_redirect("./", 301);
    return;
  }
  auto data = assets ? assets->Read(file) : std::nullopt;
  if (!data) {
    writePlain(res, 404, "404 page not found");
    return;
  }
  std::string type = contentTypeForName(file);
  res.status = 200;
  res.set_content(data->data(), data->size(), type.empty() ? "application/octet-stream" : type);
}

void Server::handleState(const httplib::Request&, httplib::Response& res) {
  writeJSON(res, 200, UIStateToJSON(buildUIState()));
}

void Server::handleEvents(const httplib::Request&, httplib::Response& res) {
  auto q = std::make_shared<notifyQueue>(kSubscriberQueueSize);
  {
    std::lock_guard<std::mutex> lock(subMu);
    subscribers.insert(q);
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");

  struct streamState {
    bool first = true;
    base::MonoTime nextTick;
  };
  auto st = std::make_shared<streamState>();
  std::shared_ptr<handlerGate> gate = httpServer->gate;
  base::ContextPtr ctx = closeCtx;
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, gate, ctx, q, st](size_t, httplib::DataSink& sink) {
        if (st->first) {
          st->nextTick = base::MonoNow() + kEventInterval;
        } else {
          // A tick of the one-second timer, a change signal, or the end.
          for (;;) {
            if (ctx->IsDone()) return false;
            if (q->TryTake()) break;
            auto now = base::MonoNow();
            if (now >= st->nextTick) {
              st->nextTick += kEventInterval;
              if (st->nextTick <= now) st->nextTick = now + kEventInterval;
              break;
            }
            auto waitMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(st->nextTick - now).count() + 1;
            pollfd fds[2] = {{q->Fd(), POLLIN, 0}, {ctx->Done(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(waitMs));
          }
        }
        std::string event;
        {
          gateGuard g(*gate);
          if (!g) return false;
          event = fmt::format("event: state\ndata: {}\n\n", base::DumpJSON(UIStateToJSON(buildUIState())));
        }
        st->first = false;
        return sink.write(event.data(), event.size());
      },
      [this, gate, q](bool) {
        gateGuard g(*gate);
        if (g) removeSubscriber(q);
      });
}

// ---- state ----

UIState Server::buildUIState() {
  UIState u;
  u.Snapshot = relayServer.Snapshot();
  relay::Snapshot& s = u.Snapshot;
  bool fwAllowed = cachedFirewallAllowed(s.BoundPort);
  bool fwKnown = hooks.firewallRuleChecked;
  if (fwKnown && s.Health) s.Health->FirewallOK = fwAllowed;
  relay::ApplyHealthVerdict(s, relay::EvaluateHealth(s, fwKnown, fwAllowed));
  s.CompactDiagnosticText = relay::FormatCompactDiagnosticCard(s, fwKnown, fwAllowed);
  u.AutoStart = hooks.getAutoStart();
  u.FirewallAllowed = fwAllowed;
  u.AppVersion = buildinfo::Version;
  u.GitCommit = buildinfo::GitCommit;
  u.GitTag = buildinfo::GitTag;
  u.GOOS = currentGOOS();
  u.LANMode = lanMode;
  return u;
}

bool Server::cachedFirewallAllowed(uint16_t port) {
  if (port == 0) return false;
  {
    std::lock_guard<std::mutex> lock(fwMu);
    if (fwCacheValid && fwCachePort == port && base::MonoNow() - fwCacheAt < kFirewallCacheTTL) {
      return fwCacheValue;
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
  fwCacheValid = false;
}

}  // namespace tessaro::webui
