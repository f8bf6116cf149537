// Server is the web console: a small HTTP server inside the process that
// serves the console page, the JSON API, the pairing QR images and a stream
// of state events. It listens on loopback with a random access token by
// default; in LAN mode it also serves devices of the home network and never
// addresses outside the private, loopback and link-local ranges.
//
// StartWithOptions and Close are called once each, from the thread that
// owns the server. After a successful start every other call is
// thread-safe; NotifyStateChanged never blocks and may be called from any
// task, including the relay's change hook. The relay must outlive the
// server's Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wake_queue.h"
#include "network/address.h"
#include "webui/access_page.h"
#include "webui/ui_state.h"

namespace tessaro::relay {
class RelayServer;
}

namespace tessaro::webui {

// The host services the console reads and changes. The defaults are the
// platform's own; tests replace them so nothing outside the test changes.
struct HostHooks {
  std::function<bool(uint16_t port)> checkFirewallRule;
  std::function<base::Status(uint16_t port)> addFirewallRuleElevated;
  std::function<bool()> getAutoStart;
  std::function<base::Status(bool on)> setAutoStart;
  // Whether checkFirewallRule gives a real answer on this platform. Where it
  // cannot (Linux), the health verdict keeps the firewall state unknown
  // instead of reporting a missing rule that no one could add.
  bool firewallRuleChecked = false;
};
HostHooks platformHostHooks();

class taskRunner;
class httpServer;
class httpStream;
struct httpRequest;
struct httpResponse;
class Server;

// A server for the relay with a fresh token and no subscribers; not
// listening yet.
std::unique_ptr<Server> NewServer(relay::RelayServer& relay);
std::unique_ptr<Server> NewServer(relay::RelayServer& relay, HostHooks hooks);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `listen` (IPv4 only; an empty host is every address) and
  // serves on a task of its own. A host that is not loopback turns LAN mode
  // on. A non-empty fixed token replaces the random one and turns tokenless
  // access off; tokenless access needs LAN mode. Returns BaseURL.
  base::Result<std::string> StartWithOptions(const network::HostPort& listen, bool lanMode,
                                             const std::string& fixedToken, bool allowTokenlessLAN);

  // Names besides this machine's own under which the console is reached
  // (a router's DNS name, an alias); see isAllowedHost. Call before the
  // start.
  void AllowHostNames(std::vector<std::string> names);

  // Before the start: the token kept across runs replaces the random one (a
  // fixed token still wins), and `keep` stores the token that replaces it
  // from the console; without `keep` it is not replaced there.
  void KeepToken(std::string kept, std::function<base::Status(const std::string& token)> keep);
  // Before the start: what the page for browsers that are not let in says.
  void SetAccessHelp(accessHelp help);

  // "http://<addr>/", with "?token=<token>" unless access is tokenless.
  std::string BaseURL() const;
  // The same for a LAN host (given, else the relay's LAN IPv4, else
  // 127.0.0.1) and the bound port.
  std::string LANBaseURL(const std::string& host);
  std::string Token() const;
  uint16_t BoundPort() const;
  bool LANMode() const { return lanMode; }

  // Wakes every open event stream at once; wake-ups that come faster than
  // the streams send coalesce into one event.
  void NotifyStateChanged();

  // Stops listening, ends the event streams and waits at most 2 s for the
  // connections to finish. Idempotent.
  void Close();

  // The current state document (also used by the event stream, which never
  // waits for a firewall check: `mayCheck` false).
  UIState buildUIState(bool mayCheck = true);
  // The firewall rule state for the port, cached for 10 s (one entry). With
  // `mayCheck` false a missing or stale entry is not checked here: a check
  // starts on a task of its own (one at a time), which notifies when done,
  // and the entry as it is (false when there is none) answers meanwhile.
  bool cachedFirewallAllowed(uint16_t port, bool mayCheck = true);
  void invalidateFirewallCache();

  // Open event streams; for tests and diagnostics.
  size_t subscriberCount();
  // Whether a timer of the console runs: the event timer while a stream is
  // open, the deadline sweep while a connection owes its request. An idle
  // process is not woken by the console.
  bool TimersArmed() const;

 private:
  friend std::unique_ptr<Server> NewServer(relay::RelayServer& relay, HostHooks hooks);
  Server(relay::RelayServer& relay, HostHooks hooks);

  // Routing and access control (server.cc).
  using handlerFn = void (Server::*)(const httpRequest&, httpResponse&);
  struct route {
    const char* path;
    bool postOnly;
    handlerFn fn;
  };
  static const route* findRoute(const std::string& path);
  // The access rules of a request's route, judged on its header alone (the
  // HTTP server calls it before reading a body); writes the refusal.
  bool gateRequest(const httpRequest& req, httpResponse& res) const;
  void dispatch(const httpRequest& req, httpResponse& res);
  bool withAuth(const httpRequest& req, httpResponse& res) const;
  bool isAuthorized(const httpRequest& req) const;
  bool isClientIPAllowed(const httpRequest& req) const;
  // The client address filter, then the Host check; writes the refusal.
  bool admitClient(const httpRequest& req, httpResponse& res) const;
  void handlePage(const httpRequest& req, httpResponse& res, const std::string& path, bool root);
  void handleState(const httpRequest& req, httpResponse& res);
  void handleEvents(const httpRequest& req, httpResponse& res);
  // One state event for every open stream: at once after a change, else
  // once a second. The document is built once per event, not per stream.
  void pumpEvents();
  std::string stateEvent();

  // Endpoints (api.cc).
  void handleToggle(const httpRequest& req, httpResponse& res);
  void handleRefresh(const httpRequest& req, httpResponse& res);
  void handleConfig(const httpRequest& req, httpResponse& res);
  void handleServices(const httpRequest& req, httpResponse& res);
  void handleWOLDevices(const httpRequest& req, httpResponse& res);
  void handleWOLDelete(const httpRequest& req, httpResponse& res);
  void handleWOLWake(const httpRequest& req, httpResponse& res);
  void handleRegenerateSecret(const httpRequest& req, httpResponse& res);
  void handleRegenerateConsoleToken(const httpRequest& req, httpResponse& res);
  void handleAutostart(const httpRequest& req, httpResponse& res);
  void handleFirewall(const httpRequest& req, httpResponse& res);
  void handleLogsExport(const httpRequest& req, httpResponse& res);
  void handleQRSVG(const httpRequest& req, httpResponse& res);
  void handleQRPNG(const httpRequest& req, httpResponse& res);
  void writeStateOK(httpResponse& res);
  // Runs RefreshNetworkAndHosts and then notifies, on a task Close awaits.
  void startRefreshTask();

  relay::RelayServer& relayServer;
  HostHooks hooks;
  // The HTTP loop reads the token while a handler may replace it.
  mutable std::mutex tokenMu;
  std::string token;
  bool tokenFixed = false;
  std::string keptToken;
  std::function<base::Status(const std::string&)> keepToken;
  accessHelp accessHelpText;
  std::unique_ptr<webui::httpServer> httpServer;
  std::string addr;
  uint16_t boundPort = 0;
  bool lanMode = false;
  bool allowTokenlessLAN = false;
  std::vector<std::string> extraHostNames;
  // The names a request's Host may carry; fixed at the start.
  std::vector<std::string> hostNames;

  // Shared with the streams' end notices, which the HTTP loop runs.
  struct subscriberSet {
    std::mutex subMu;
    std::set<std::shared_ptr<httpStream>> subscribers;
  };
  std::shared_ptr<subscriberSet> subs = std::make_shared<subscriberSet>();
  base::WakeQueue stateChanged;
  base::WakeQueue subscribed;  // a stream opened: the event timer starts
  std::atomic<bool> eventTimerArmed{false};
  std::thread pump;

  std::mutex fwMu;
  uint16_t fwCachePort = 0;
  base::MonoTime fwCacheAt{};
  bool fwCacheValid = false;
  bool fwCacheValue = false;
  bool fwChecking = false;  // a background check runs

  // Ended by Close: the event streams and the firewall wait watch it.
  base::ContextPtr closeCtx;
  base::CancelFunc closeCancel;
  // Refresh tasks, awaited by Close since they use the relay.
  std::unique_ptr<taskRunner> tasks;
  bool closed = false;
};

}  // namespace tessaro::webui
