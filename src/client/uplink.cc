#include "client/uplink.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "client/signal_client.h"
#include "network/stun.h"
#include "network/udp.h"
#include "profile/endpoint.h"

namespace tessaro::client {

namespace {

using namespace std::chrono_literals;

constexpr auto kHelloTimeout = 4s;
constexpr auto kAdvertisementWait = 3s;
constexpr auto kSTUNWait = 700ms;
constexpr int kSTUNTries = 2;
// The relay punches for 5 s after a knock; the client probes a little longer.
constexpr auto kPunchWindow = 8s;
constexpr auto kPunchProbe = 300ms;
constexpr auto kPingTimeout = 2s;
constexpr auto kWatchInterval = 1s;
constexpr auto kRetryFirst = 1s;
constexpr auto kRetryMax = 15s;
constexpr size_t kPingBytes = 16;

int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::optional<network::UDPAddr> endpointAddr(const profile::Endpoint& ep) {
  return network::UDPAddr::Parse(network::JoinHostPort(ep.Host, ep.Port));
}

// The machine's own addresses; a change means the client moved networks.
std::set<std::string> localAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    auto addr = network::UDPAddr::FromSockaddr(a->ifa_addr,
                                               fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (!addr) continue;
    out.insert(std::string(a->ifa_name) + " " + addr->ip.String());
  }
  freeifaddrs(list);
  return out;
}

std::optional<network::UDPAddr> resolveUDP4(const network::HostPort& hp) {
  if (auto a = network::UDPAddr::Parse(network::JoinHostPort(hp.host, hp.port)); a && a->ip.Is4()) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp.host.c_str(), std::to_string(hp.port).c_str(), &hints, &res) != 0) return std::nullopt;
  std::optional<network::UDPAddr> out;
  if (res != nullptr) out = network::UDPAddr::FromSockaddr(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return out;
}

// The outside address of a fresh local port, and that port, from the first
// STUN server that answers. The socket is closed again so the session's
// socket can take the same port (the NAT keeps its mapping for it).
std::optional<std::pair<network::STUNMapped, uint16_t>> learnOutsideAddress(
    const std::vector<network::HostPort>& servers, const base::Context& ctx) {
  for (const auto& s : servers) {
    auto to = resolveUDP4(s);
    if (!to) continue;
    auto sock = network::ListenUDP4(ctx, "0.0.0.0:0");
    if (!sock) return std::nullopt;
    auto req = network::BuildSTUNBindingRequest();
    for (int i = 0; i < kSTUNTries && !ctx.IsDone(); ++i) {
      (void)sock->SendTo(req.packet, *to);
      uint8_t buf[1500];
      auto deadline = base::MonoNow() + kSTUNWait;
      while (base::MonoNow() < deadline) {
        auto got = sock->RecvFrom(ctx, buf, deadline - base::MonoNow());
        if (!got) break;
        if (auto m = network::ParseSTUNMappedAddress(base::ByteView(buf, got->size), req.transactionID)) {
          return std::make_pair(*m, sock->LocalAddr().port);
        }
      }
    }
  }
  return std::nullopt;
}

bool upnpMapped(const base::Json& status) {
  const base::Json* h = base::FindKey(status, "health");
  if (h == nullptr) return false;
  return base::GetBool(*h, "upnpV4").value_or(false);
}

struct probeWinner {
  std::unique_ptr<Client> client;
  std::string path;
};

// Probes every endpoint at once and gives the client of the first that
// answers, so that endpoints that do not answer cost one time-out in all.
// The other probes end on their own threads at their time-out.
std::optional<probeWinner> probeAll(const profile::PairingPayload& link,
                                    const std::vector<profile::Endpoint>& eps, const ClientOptions& co,
                                    base::Duration timeout) {
  struct race {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    std::optional<probeWinner> winner;
  };
  auto r = std::make_shared<race>();
  std::vector<std::pair<std::unique_ptr<Client>, std::string>> entrants;
  for (const auto& ep : eps) {
    auto addr = endpointAddr(ep);
    if (!addr) continue;
    auto c = Client::New(link, *addr, co);
    if (c) entrants.emplace_back(std::move(*c), ep.Kind);
  }
  r->pending = entrants.size();
  for (auto& [client, kind] : entrants) {
    std::thread([r, mine = std::move(client), kind = kind, timeout]() mutable {
      base::SetThreadName("away-probe");
      auto pong = mine->Probe(timeout);
      {
        std::lock_guard<std::mutex> lock(r->mu);
        if (pong && !r->winner) {
          bool mapped = kind == profile::kKindExternalIPv4 && upnpMapped(pong->Status);
          r->winner = probeWinner{std::move(mine), mapped ? kPathMapping : kPathDirect};
        }
        --r->pending;
      }
      r->cv.notify_all();
      // A client that lost is closed here, outside the lock.
    }).detach();
  }
  std::unique_lock<std::mutex> lock(r->mu);
  r->cv.wait(lock, [&] { return r->winner.has_value() || r->pending == 0; });
  return std::move(r->winner);
}

}  // namespace

Uplink::Uplink(profile::PairingPayload link, UplinkOptions opts)
    : link_(std::move(link)), opts_(std::move(opts)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = ctx;
  cancel_ = cancel;
}

Uplink::~Uplink() { Stop(); }

void Uplink::Start() {
  thread_ = std::thread([this] {
    base::SetThreadName("away-uplink");
    run();
  });
}

void Uplink::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
  std::shared_ptr<Connection> last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = std::move(current_);
  }
  if (last) (void)last->client->Disconnect();
  cv_.notify_all();
}

std::shared_ptr<Connection> Uplink::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

std::shared_ptr<Connection> Uplink::Await(base::Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return current_ != nullptr || stop_->IsDone(); });
  return current_;
}

void Uplink::publish(std::shared_ptr<Connection> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(conn);
  }
  cv_.notify_all();
}

void Uplink::log(const std::string& line) {
  if (opts_.Log) opts_.Log(line);
}

void Uplink::setError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  lastError_ = text;
}

base::Json Uplink::Status() {
  auto conn = Current();
  base::Json j = base::Json::object();
  j["baseStation"] = link_.Name;
  j["state"] = conn ? "connected" : "searching";
  if (conn) {
    j["path"] = conn->path;
    j["relay"] = conn->client->RelayAddr().String();
    j["local"] = conn->client->LocalAddr().String();
    j["sessionID"] = conn->client->SessionID();
    j["rttMs"] = rttMillis_.load();
    j["sinceSec"] = std::chrono::duration_cast<std::chrono::seconds>(base::MonoNow() - conn->since).count();
  }
  j["bytesUp"] = BytesUp.load();
  j["bytesDown"] = BytesDown.load();
  j["reconnects"] = reconnects_.load();
  std::lock_guard<std::mutex> lock(mu_);
  base::SetIfNotEmpty(j, "lastError", lastError_);
  return j;
}

void Uplink::run() {
  base::Duration retry = kRetryFirst;
  bool first = true;
  while (!stop_->IsDone()) {
    auto conn = connect();
    if (!conn) {
      if (stop_->WaitFor(retry)) return;
      retry = std::min<base::Duration>(retry * 2, kRetryMax);
      continue;
    }
    retry = kRetryFirst;
    if (!first) reconnects_.fetch_add(1);
    first = false;
    setError("");
    log(fmt::format("已连接基站 {}（{}，{}）", link_.Name, conn->client->RelayAddr().String(), conn->path));
    publish(conn);
    hold(conn);
    publish(nullptr);
    if (!stop_->IsDone()) log("与基站的会话已断开，正在重新连接…");
  }
}

std::shared_ptr<Connection> Uplink::connect() {
  ClientOptions co;
  co.Name = opts_.Name;
  auto session = [&](std::unique_ptr<Client> c, const std::string& path) -> std::shared_ptr<Connection> {
    auto hello = c->Hello(false, kHelloTimeout);
    if (!hello) {
      setError(hello.error().Message());
      return nullptr;
    }
    auto conn = std::make_shared<Connection>();
    conn->streams = std::make_unique<Streams>(*c);
    conn->client = std::move(c);
    conn->path = path;
    conn->since = base::MonoNow();
    return conn;
  };
  auto tryEndpoints = [&](const std::vector<profile::Endpoint>& eps,
                          std::set<std::string>& tried) -> std::shared_ptr<Connection> {
    std::vector<profile::Endpoint> fresh;
    for (const auto& ep : eps) {
      auto addr = endpointAddr(ep);
      if (addr && tried.insert(addr->String()).second) fresh.push_back(ep);
    }
    if (fresh.empty() || stop_->IsDone()) return nullptr;
    auto won = probeAll(link_, fresh, co, opts_.ProbePerEndpoint);
    if (!won) return nullptr;
    return session(std::move(won->client), won->path);
  };

  // 1. The endpoints the link names.
  std::set<std::string> tried;
  if (auto conn = tryEndpoints(link_.Endpoints, tried)) return conn;

  // 2. The base station's newest advertisement.
  auto signal = SignalClient::FromLink(link_);
  if (!signal) {
    setError("基站无应答，且没有可用的信令服务器：" + signal.error().Message());
    return nullptr;
  }
  auto [ctx, cancel] = base::WithTimeout(stop_, kAdvertisementWait + kPunchWindow + 10s);
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } release{cancel};
  FetchOptions fo;
  fo.Wait = kAdvertisementWait;
  auto ad = (*signal)->FetchHostAdvertisement(ctx, fo);
  if (!ad) {
    setError("基站无应答，信令服务器上也没有它的公告：" + ad.error().Message());
    return nullptr;
  }
  // IPv6 addresses the link did not name are probed as they are; the IPv4
  // ones are probed below, while the base station punches (one that needs
  // no punch answers at once).
  std::vector<profile::Endpoint> v6;
  for (const auto& ep : ad->Endpoints) {
    auto a = endpointAddr(ep);
    if (a && !a->ip.Is4()) v6.push_back(ep);
  }
  if (auto conn = tryEndpoints(v6, tried)) return conn;

  // 3. A knock naming this client's outside address, and probes while the
  //    base station punches towards it.
  auto outside = learnOutsideAddress(opts_.STUNServers, *ctx);
  if (!outside) {
    setError("基站无应答，且无法通过 STUN 得知本机的外网地址");
    return nullptr;
  }
  auto [mapped, localPort] = *outside;
  ClientOptions bound = co;
  bound.BindAddress = network::JoinHostPort("0.0.0.0", localPort);
  // Outside addresses first: a LAN address of the home answers no one away.
  std::vector<std::pair<network::UDPAddr, std::string>> targets;
  for (const auto& ep : ad->Endpoints) {
    auto a = endpointAddr(ep);
    if (a && a->ip.Is4()) targets.emplace_back(*a, ep.Kind);
  }
  std::stable_partition(targets.begin(), targets.end(),
                        [](const auto& t) { return t.second == profile::kKindExternalIPv4; });
  if (targets.empty()) {
    setError("基站的公告中没有可打洞的 IPv4 地址");
    return nullptr;
  }
  auto c = Client::New(link_, targets.front().first, bound);
  if (!c) {
    setError(c.error().Message());
    return nullptr;
  }
  auto knock = NewKnock({{mapped.ip, mapped.port, std::string(profile::kKindExternalIPv4)}});
  if (auto st = (*signal)->SendKnock(ctx, knock); !st) {
    setError("敲门失败：" + st.error().Message());
    return nullptr;
  }
  log(fmt::format("已敲门（本机外网地址 {}），等待打洞…", network::JoinHostPort(mapped.ip, mapped.port)));
  auto until = base::MonoNow() + kPunchWindow;
  while (base::MonoNow() < until && !stop_->IsDone()) {
    for (const auto& [addr, kind] : targets) {
      (*c)->Retarget(addr);
      auto pong = (*c)->Probe(kPunchProbe);
      if (!pong) continue;
      // A new port the router maps answers without the punch.
      bool mapped = kind == profile::kKindExternalIPv4 && upnpMapped(pong->Status);
      return session(std::move(*c), mapped ? kPathMapping : kPathPunched);
    }
  }
  setError("基站无应答：直连、公告地址与打洞均未成功");
  return nullptr;
}

bool Uplink::follow(Client& c) {
  auto signal = SignalClient::FromLink(link_);
  if (!signal) return false;
  auto [ctx, cancel] = base::WithTimeout(stop_, kAdvertisementWait + 2s);
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } release{cancel};
  auto ad = (*signal)->FetchHostAdvertisement(ctx, FetchOptions{});
  if (!ad) return false;
  auto before = c.RelayAddr();
  base::Bytes body(kPingBytes);
  for (const auto& ep : ad->Endpoints) {
    auto a = endpointAddr(ep);
    if (!a || *a == before || a->ip.Is4() != before.ip.Is4()) continue;
    c.Retarget(*a);
    base::RandomBytes(body);
    if (c.Ping(body, kPingTimeout)) {
      log(fmt::format("基站地址已变化，会话转到 {}", a->String()));
      return true;
    }
  }
  c.Retarget(before);
  return false;
}

bool Uplink::repunch(Client& c) {
  auto signal = SignalClient::FromLink(link_);
  if (!signal) return false;
  auto [ctx, cancel] = base::WithTimeout(stop_, kPunchWindow + 10s);
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } release{cancel};
  auto outside = learnOutsideAddress(opts_.STUNServers, *ctx);
  if (!outside) return false;
  auto [mapped, localPort] = *outside;
  if (!c.Rebind(network::JoinHostPort("0.0.0.0", localPort))) return false;
  auto knock = NewKnock({{mapped.ip, mapped.port, std::string(profile::kKindExternalIPv4)}});
  if (!(*signal)->SendKnock(ctx, knock)) return false;
  log(fmt::format("已重新敲门（本机外网地址 {}）", network::JoinHostPort(mapped.ip, mapped.port)));
  auto until = base::MonoNow() + kPunchWindow;
  base::Bytes body(kPingBytes);
  while (base::MonoNow() < until && !stop_->IsDone()) {
    base::RandomBytes(body);
    if (c.Ping(body, kPunchProbe * 2)) return true;
  }
  return false;
}

void Uplink::hold(const std::shared_ptr<Connection>& conn) {
  Client& c = *conn->client;
  auto addrs = localAddresses();
  auto lastOK = base::MonoNow();
  auto lastPing = base::MonoTime{};
  auto ping = [&]() {
    base::Bytes body(kPingBytes);
    base::RandomBytes(body);
    auto r = c.Ping(body, kPingTimeout);
    if (!r) return false;
    rttMillis_ = static_cast<uint32_t>(std::max<int64_t>(1, r->RoundTripMicros / 1000));
    lastOK = base::MonoNow();
    return true;
  };
  while (!stop_->WaitFor(kWatchInterval)) {
    if (c.ReliableFailed()) {
      setError("会话的可靠通道失效");
      return;
    }
    auto now = base::MonoNow();
    auto current = localAddresses();
    bool moved = current != addrs;
    if (moved) {
      addrs = current;
      log("本机网络已变化，会话迁移到新的地址…");
    }
    if (moved || now - lastPing >= opts_.KeepAlive) {
      lastPing = now;
      // A punched path was opened for one outside address only: a new one
      // needs the base station to punch again.
      bool punched = conn->path == kPathPunched;
      if (moved && punched && repunch(c)) {
        (void)ping();
        continue;
      }
      if (moved) (void)c.Rebind();
      if (!ping()) {
        // The path may have gone with an old address or a NAT mapping: a
        // fresh socket is a new path, which the relay follows; where the
        // home router lets nothing in unasked, a knock opens it.
        (void)c.Rebind();
        if (!ping() && (follow(c) || repunch(c))) (void)ping();
      }
    }
    if (base::MonoNow() - lastOK > opts_.LostAfter) {
      setError(fmt::format("基站 {} 毫秒无应答", millis(base::MonoNow() - lastOK)));
      return;
    }
  }
}

}  // namespace tessaro::client
