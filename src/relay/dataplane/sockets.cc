// The data plane's run and its sockets: start and end of a run, the per-socket
// read loops with their error backoff and retirement, the IPv4 socket's
// recovery and the per-address IPv6 sockets the control plane asks for, and
// the figures the owner reads.
#include <algorithm>
#include <set>

#include "base/wake_fd.h"
#include "network/address.h"
#include "network/batch_io.h"
#include "network/socket_sys.h"
#include "relay/dataplane/data_plane.h"
#include "relay/dataplane/session.h"
#include "relay/host_services.h"
#include "relay/read_spin.h"

namespace tessaro::relay {

namespace {

constexpr size_t kReadBufferSize = 4096;
// Phone datagrams taken with one system call.
constexpr int kReadBatch = 16;
constexpr auto kReadErrorFirstWait = std::chrono::milliseconds(10);
constexpr auto kReadErrorCeiling = std::chrono::milliseconds(250);
constexpr int kReadErrorsBeforeRetirement = 8;

}  // namespace

DataPlane::DataPlane(DataPlaneHost& host, DataPlaneOptions options)
    : host_(host),
      options_(std::move(options)),
      readSpinSlots_(std::make_unique<ReadSpinSlots>(options_.readSpinSlots)) {}

DataPlane::~DataPlane() {
  EndRun();
  Wait();
}

void DataPlane::Configure(DataPlaneSettings settings) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = std::move(settings);
}

void DataPlane::SetTimings(DataPlaneTimings timings) {
  std::lock_guard<std::mutex> lock(mu_);
  timings_ = timings;
}

base::Result<relaySocketPtr> DataPlane::ListenIPv4(const std::string& address) { return listenUDP4(address); }

base::Result<relaySocketPtr> DataPlane::ListenIPv6(const std::string& address, const std::string& boundHost) {
  return listenUDP6(address, boundHost);
}

bool DataPlane::Start(base::ContextPtr run, relaySocketPtr v4, std::map<std::string, relaySocketPtr> v6,
                      uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  run_ = std::move(run);
  ipv4Sock_ = std::move(v4);
  ipv6Socks_ = std::move(v6);
  boundPort_ = port;
  rateWindowStart_ = base::MonoNow();
  rateWindowBytes_ = 0;
  currentBytesPerSecond_ = 0;
  packetsForwarded_ = 0;
  bytesForwarded_ = 0;
  nackRetransmits_ = 0;
  fecPacketsSent_ = 0;
  clientFECRecovered_ = 0;
  uplinkDuplicatesDropped_ = 0;
  migrations_ = 0;
  totalSessions_ = 0;
  completedSessionSec_ = 0;
  lastDisconnectedClient_.clear();
  lastDisconnectedDur_ = {};
  running_ = true;
  // A run without its read loops or ticker would look alive and serve no
  // one: the caller fails the start instead.
  bool started = startSocketLoopLocked(ipv4Sock_);
  for (const auto& [addr, sock] : ipv6Socks_) started = startSocketLoopLocked(sock) && started;
  auto ctx = run_;
  started = tasks_.Go("relay-ticker", [this, ctx] { tickerLoop(ctx); }) && started;
  return started;
}

void DataPlane::EndRun() {
  relaySocketPtr v4;
  std::map<std::string, relaySocketPtr> v6;
  std::vector<std::shared_ptr<sessionState>> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
    v4 = std::move(ipv4Sock_);
    ipv4Sock_.reset();
    v6.swap(ipv6Socks_);
    ended = table_.All();
    for (auto& s : ended) endSessionLocked(s);
    currentBytesPerSecond_ = 0;
  }
  if (v4) (void)v4->closeOnce();
  for (auto& [addr, s] : v6) (void)s->closeOnce();
  // The ended sessions are released once their tasks are done (Wait), not
  // under the caller's lock.
  std::lock_guard<std::mutex> lock(mu_);
  endedRun_.insert(endedRun_.end(), ended.begin(), ended.end());
}

void DataPlane::Wait() {
  tasks_.Wait();
  std::vector<std::shared_ptr<sessionState>> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended.swap(endedRun_);
  }
}

bool DataPlane::startSocketLoopLocked(const relaySocketPtr& sock) {
  if (!sock || !run_) return false;
  auto ctx = run_;
  return tasks_.Go(sock->isIPv6 ? "relay-read6" : "relay-read4", [this, sock, ctx] { readLoop(sock, ctx); });
}

void DataPlane::readLoop(relaySocketPtr sock, base::ContextPtr stop) {
  relayThreadPin pin(!options_.disableSideEffects, "relay-read");
  DataPlaneTimings t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = timings_;
  }
  base::Duration firstWait = t.socketErrBaseBackoff > base::Duration::zero()
                                 ? t.socketErrBaseBackoff
                                 : base::Duration(kReadErrorFirstWait);
  base::Duration ceiling = t.socketErrMaxBackoff > base::Duration::zero() ? t.socketErrMaxBackoff
                                                                          : base::Duration(kReadErrorCeiling);
  ceiling = std::max(ceiling, firstWait);
  int maxErrors = t.socketErrMaxRetries > 0 ? t.socketErrMaxRetries : kReadErrorsBeforeRetirement;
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
      retireBrokenSocket(sock, readErr);
      return;
    }
    ++errors;
    if (errors >= maxErrors) {
      retireBrokenSocket(sock, base::Wrapf(readErr, "连续读取异常 {} 次: ", errors));
      return;
    }
    if (stop->WaitFor(backoff)) return;
    backoff = std::min(backoff * 2, ceiling);
  }
}

void DataPlane::retireBrokenSocket(const relaySocketPtr& sock, const base::Error& err) {
  (void)sock->closeOnce();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    if (sock->isIPv6) {
      auto it = ipv6Socks_.find(sock->boundHost);
      if (it != ipv6Socks_.end() && it->second == sock) {
        ipv6Socks_.erase(it);
        line = fmt::format("IPv6 监听套接字异常已熔断清理（{}：{}），将自动重绑", sock->boundHost,
                           err.Message());
      }
    } else if (ipv4Sock_ == sock) {
      ipv4Sock_.reset();
      line = fmt::format("IPv4 监听套接字异常已熔断清理（UDP {}：{}），将自动恢复", sock->localPort,
                         err.Message());
    }
  }
  if (line.empty()) return;
  host_.RelaySocketRetired(sock->isIPv6);
  log(line);
}

bool DataPlane::EnsureIPv4Socket(const std::string& ifaceName) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_ || options_.bindLoopbackOnly || !run_) return false;
  if (ipv4Sock_ && !ipv4Sock_->isClosed()) return false;
  // The bind itself is on all addresses; the interface name only matters
  // for a platform that binds per interface, so a retry without it is the
  // same call here.
  (void)ifaceName;
  auto s4 = ListenIPv4(network::JoinHostPort("", boundPort_));
  if (!s4) return false;
  if (!startSocketLoopLocked(*s4)) {
    (void)(*s4)->closeOnce();
    return false;
  }
  ipv4Sock_ = *s4;
  return true;
}

std::pair<int, int> DataPlane::BindIPv6Addresses(const std::vector<std::string>& addrs, uint16_t port,
                                                 const std::map<std::string, std::string>& ifaceByAddr) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_ || !run_) return {0, 0};
  int added = 0;
  int removed = 0;
  std::set<std::string> wanted(addrs.begin(), addrs.end());
  for (auto it = ipv6Socks_.begin(); it != ipv6Socks_.end();) {
    if (wanted.count(it->first) == 0 || !it->second || it->second->isClosed()) {
      if (it->second) (void)it->second->closeOnce();
      it = ipv6Socks_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  for (const auto& addr : addrs) {
    auto it = ipv6Socks_.find(addr);
    if (it != ipv6Socks_.end() && it->second && !it->second->isClosed()) continue;
    // Sockets are bound per address, so the interface behind it needs no
    // separate binding here.
    (void)ifaceByAddr;
    auto sock = ListenIPv6(network::JoinHostPort(addr, port), addr);
    if (!sock) continue;
    // A socket that no read loop serves is not kept.
    if (!startSocketLoopLocked(*sock)) {
      (void)(*sock)->closeOnce();
      continue;
    }
    ipv6Socks_[addr] = *sock;
    ++added;
  }
  return {added, removed};
}

std::vector<std::string> DataPlane::BoundIPv6Addresses(const std::vector<std::string>& among) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  if (ipv6Socks_.empty()) return out;
  std::set<std::string> seen;
  auto open = [&](const std::string& a) {
    auto it = ipv6Socks_.find(a);
    return it != ipv6Socks_.end() && it->second && !it->second->isClosed();
  };
  for (const auto& a : among) {
    if (seen.count(a) || !open(a)) continue;
    seen.insert(a);
    out.push_back(a);
  }
  std::vector<std::string> rest;
  for (const auto& [a, s] : ipv6Socks_) {
    if (!seen.count(a) && s && !s->isClosed()) rest.push_back(a);
  }
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

relaySocketPtr DataPlane::IPv4Socket() {
  std::lock_guard<std::mutex> lock(mu_);
  return ipv4Sock_;
}

std::vector<relaySocketPtr> DataPlane::IPv6Sockets() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<relaySocketPtr> out;
  for (const auto& [addr, sock] : ipv6Socks_) {
    if (sock) out.push_back(sock);
  }
  return out;
}

size_t DataPlane::SessionCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return table_.Size();
}

uint16_t DataPlane::BoundPort() {
  std::lock_guard<std::mutex> lock(mu_);
  return boundPort_;
}

DataPlaneStats DataPlane::Stats() {
  DataPlaneStats st;
  std::lock_guard<std::mutex> lock(mu_);
  table_.ForEach([&](const std::shared_ptr<sessionState>& s) {
    DataPlaneStats::Session v;
    v.id = s->id;
    v.clientName = s->clientName;
    v.clientAddr = s->clientAddr;
    v.lastHeard = s->lastHeard;
    v.connectedAt = s->connectedAt;
    v.connectedAtWall = s->connectedAtWall;
    v.unackedReliable = s->reliable.UnackedCount();
    st.sessions.push_back(std::move(v));
  });
  st.pending = table_.Pending().Size();
  st.roundsArmed = table_.Ticker().Armed();
  st.roundsParked = table_.Ticker().Parked();
  st.packetsForwarded = packetsForwarded_.load();
  st.bytesForwarded = bytesForwarded_.load();
  st.currentBytesPerSecond = currentBytesPerSecond_;
  st.nackRetransmits = nackRetransmits_.load();
  st.fecPacketsSent = fecPacketsSent_.load();
  st.clientFECRecovered = clientFECRecovered_.load();
  st.uplinkDuplicatesDropped = uplinkDuplicatesDropped_.load();
  st.migrations = migrations_;
  st.totalSessions = totalSessions_;
  st.completedSessionSec = completedSessionSec_;
  st.lastDisconnectedClient = lastDisconnectedClient_;
  st.lastDisconnectedDur = lastDisconnectedDur_;
  return st;
}

}  // namespace tessaro::relay
