#include "client/forwards.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/task_group.h"
#include "client/socks.h"

namespace tessaro::client {

namespace {

using namespace std::chrono_literals;

constexpr int kBacklog = 64;
constexpr size_t kReadChunk = 16384;
constexpr auto kSessionWait = 10s;
constexpr auto kOpenTimeout = 6s;
constexpr auto kStreamPoll = 200ms;
constexpr auto kHandshakeTimeout = 10s;
constexpr size_t kMaxSocksHandshake = 600;
constexpr auto kUDPRetryAfter = 5s;
constexpr size_t kMaxDatagram = 65536;

std::string sysText(int err) { return std::strerror(err); }

base::Result<int> bindSocket(const network::UDPAddr& addr, int type) {
  sockaddr_storage ss{};
  int family = addr.ip.Is4() ? AF_INET : AF_INET6;
  auto len = addr.ToSockaddr(family, ss);
  if (!len) return base::Err("本地地址无效：" + addr.String());
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err("socket: " + sysText(errno));
  if (type == SOCK_STREAM) {
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return base::Err(fmt::format("本地端口 {} 已被占用", addr.String()));
    return base::Err(fmt::format("无法监听 {}：{}", addr.String(), sysText(err)));
  }
  if (type == SOCK_STREAM && ::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    return base::Err(fmt::format("无法监听 {}：{}", addr.String(), sysText(err)));
  }
  return fd;
}

// Writes all of `data`, waiting while the socket is full; false when the peer
// is gone or `stop` ends.
bool writeAll(int fd, base::ByteView data, const base::Context& stop) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto r = stop.PollFd(fd, POLLOUT);
      if (!r) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// Reads what is there within `timeout`: >0 bytes, 0 at the end, -1 on error
// or stop, -2 on time-out.
ssize_t readSome(int fd, uint8_t* buf, size_t cap, const base::Context& stop, base::Duration timeout) {
  auto r = stop.PollFd(fd, POLLIN, timeout);
  if (!r) return -1;
  if (*r == 0) return -2;
  ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -2;
  return n;
}

}  // namespace

Forwards::Forwards(Uplink& uplink, std::function<void(const std::string&)> log)
    : uplink_(uplink), log_(std::move(log)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = ctx;
  cancel_ = cancel;
}

Forwards::~Forwards() { Stop(); }

void Forwards::log(const std::string& line) {
  if (log_) log_(line);
}

void Forwards::spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(threadsMu_);
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> lock(threadsMu_);
    --running_;
    threadsCv_.notify_all();
  }).detach();
}

base::Status Forwards::Start(const std::vector<Forward>& forwards) {
  std::vector<std::unique_ptr<listener>> opened;
  for (const auto& f : forwards) {
    auto l = std::make_unique<listener>();
    l->fwd = f;
    auto fd = bindSocket(f.Local, f.Kind == ForwardKind::UDP ? SOCK_DGRAM : SOCK_STREAM);
    if (!fd) {
      for (auto& o : opened) ::close(o->fd);
      return base::Err(fd.error());
    }
    l->fd = *fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto bound = ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0
                     ? network::UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)
                     : std::nullopt;
    l->bound = bound.value_or(f.Local);
    opened.push_back(std::move(l));
  }
  for (auto& l : opened) {
    listener* raw = l.get();
    listeners_.push_back(std::move(l));
    if (raw->fwd.Kind == ForwardKind::UDP) {
      spawn([this, raw] { udpLoop(*raw); });
    } else {
      spawn([this, raw] { acceptLoop(*raw); });
    }
    log(fmt::format("转发 {} {}", ForwardKindName(raw->fwd.Kind), raw->fwd.Text));
  }
  return base::Status{};
}

void Forwards::Stop() {
  cancel_();
  std::unique_lock<std::mutex> lock(threadsMu_);
  threadsCv_.wait(lock, [&] { return running_ == 0; });
  lock.unlock();
  for (auto& l : listeners_) {
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
  }
}

base::Json Forwards::Status() {
  base::Json out = base::Json::array();
  for (auto& l : listeners_) {
    out.push_back({{"kind", std::string(ForwardKindName(l->fwd.Kind))},
                   {"forward", l->fwd.Text},
                   {"listen", l->bound.String()},
                   {"open", l->open.load()},
                   {"total", l->total.load()},
                   {"refused", l->refused.load()}});
  }
  return out;
}

void Forwards::acceptLoop(listener& l) {
  base::SetThreadName("away-accept");
  while (true) {
    auto r = stop_->PollFd(l.fd, POLLIN);
    if (!r) return;
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    l.total.fetch_add(1);
    l.open.fetch_add(1);
    spawn([this, &l, fd] {
      base::SetThreadName("away-conn");
      if (l.fwd.Kind == ForwardKind::SOCKS) {
        serveSOCKS(l, fd);
      } else {
        serveTCP(l, fd);
      }
      ::close(fd);
      l.open.fetch_sub(1);
    });
  }
}

void Forwards::serveTCP(listener& l, int fd) {
  auto conn = uplink_.Await(kSessionWait);
  if (!conn || stop_->IsDone()) {
    l.refused.fetch_add(1);
    return;
  }
  auto id = conn->streams->OpenTCP(l.fwd.TargetIPv4, l.fwd.TargetPort, kOpenTimeout);
  if (!id) {
    l.refused.fetch_add(1);
    log(fmt::format("基站拒绝转发到 {}:{}：{}", l.fwd.TargetIPv4, l.fwd.TargetPort, id.error().Message()));
    return;
  }
  pump(conn, *id, fd);
}

void Forwards::serveSOCKS(listener& l, int fd) {
  base::Bytes buf;
  auto deadline = base::MonoNow() + kHandshakeTimeout;
  uint8_t chunk[kMaxSocksHandshake];
  // Reads until `parse` is no longer incomplete, or gives up.
  auto readMore = [&]() {
    if (buf.size() >= kMaxSocksHandshake || base::MonoNow() >= deadline) return false;
    ssize_t n = readSome(fd, chunk, kMaxSocksHandshake - buf.size(), *stop_, deadline - base::MonoNow());
    if (n <= 0) return false;
    buf.insert(buf.end(), chunk, chunk + n);
    return true;
  };
  SocksGreeting g;
  while ((g = ParseSocksGreeting(buf)).State == SocksParse::Incomplete) {
    if (!readMore()) return;
  }
  if (g.State == SocksParse::Refused) {
    (void)writeAll(fd, EncodeSocksMethod(kSocksNoAcceptableMethod), *stop_);
    l.refused.fetch_add(1);
    return;
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(g.Consumed));
  if (!writeAll(fd, EncodeSocksMethod(kSocksNoAuth), *stop_)) return;
  SocksRequest req;
  while ((req = ParseSocksRequest(buf)).State == SocksParse::Incomplete) {
    if (!readMore()) return;
  }
  auto refuse = [&](SocksReply code) {
    l.refused.fetch_add(1);
    (void)writeAll(fd, EncodeSocksReply(code), *stop_);
  };
  if (req.State == SocksParse::Refused) return refuse(req.Error);
  buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(req.Consumed));
  auto conn = uplink_.Await(kSessionWait);
  if (!conn || stop_->IsDone()) return refuse(SocksReply::NetworkUnreachable);
  auto id = conn->streams->OpenTCP(req.TargetIPv4, req.Port, kOpenTimeout);
  if (!id) {
    log(fmt::format("基站拒绝转发到 {}:{}：{}", req.TargetIPv4, req.Port, id.error().Message()));
    return refuse(SocksReplyForOpenError(id.error().Message()));
  }
  if (!writeAll(fd, EncodeSocksReply(SocksReply::Succeeded), *stop_)) {
    conn->streams->CloseTCP(*id);
    conn->streams->ReleaseTCP(*id);
    return;
  }
  // Bytes the client sent right behind its request go first.
  if (!buf.empty() && !conn->streams->WriteTCP(*id, buf, *stop_)) {
    conn->streams->CloseTCP(*id);
    conn->streams->ReleaseTCP(*id);
    return;
  }
  uplink_.BytesUp.fetch_add(buf.size());
  pump(conn, *id, fd);
}

void Forwards::pump(const std::shared_ptr<Connection>& conn, uint16_t id, int fd) {
  Streams& streams = *conn->streams;
  auto [ctx, cancel] = base::WithCancel(stop_);
  std::atomic<bool> localEnded{false};
  // Local to base station, on a thread of its own: it may wait for the
  // session's window while the other direction keeps flowing.
  spawn([&, ctx = ctx, cancel = cancel] {
    base::SetThreadName("away-up");
    uint8_t buf[kReadChunk];
    while (true) {
      ssize_t n = readSome(fd, buf, sizeof buf, *ctx, std::chrono::seconds(-1));
      if (n == -2) continue;
      if (n <= 0) break;
      if (!streams.WriteTCP(id, base::ByteView(buf, static_cast<size_t>(n)), *ctx)) break;
      uplink_.BytesUp.fetch_add(static_cast<uint64_t>(n));
    }
    localEnded = true;
    cancel();
  });
  bool relayClosed = false;
  while (!ctx->IsDone()) {
    bool closed = false;
    auto data = streams.ReadTCP(id, kStreamPoll, closed);
    if (data) {
      if (!writeAll(fd, *data, *ctx)) break;
      uplink_.BytesDown.fetch_add(data->size());
      continue;
    }
    if (closed) {
      relayClosed = true;
      break;
    }
    if (uplink_.Current() != conn) break;  // the session was replaced
  }
  // Ends the local reader (a shutdown wakes its poll) and waits for it.
  ::shutdown(fd, SHUT_RDWR);
  cancel();
  {
    std::unique_lock<std::mutex> lock(threadsMu_);
    // The reader decrements running_ when it ends; wait for its flag.
    threadsCv_.wait(lock, [&] { return localEnded.load(); });
  }
  if (!relayClosed) streams.CloseTCP(id);
  streams.ReleaseTCP(id);
}

void Forwards::udpLoop(listener& l) {
  base::SetThreadName("away-udp");
  // The local sender the answers go back to, shared with the answering thread.
  struct localPeer {
    std::mutex mu;
    sockaddr_storage addr{};
    socklen_t len = 0;
  };
  auto peer = std::make_shared<localPeer>();
  std::shared_ptr<Connection> tunnelConn;
  uint16_t tunnelID = 0;
  base::MonoTime retryAt{};
  base::CancelFunc downCancel = [] {};
  auto startDown = [&](std::shared_ptr<Connection> conn, uint16_t id) {
    downCancel();
    auto [ctx, cancel] = base::WithCancel(stop_);
    downCancel = cancel;
    int sock = l.fd;
    spawn([this, sock, conn, id, ctx = ctx, peer] {
      while (!ctx->IsDone()) {
        auto d = conn->streams->RecvUDP(id, kStreamPoll);
        if (!d) {
          if (conn->streams->UDPClosedByRelay(id) || uplink_.Current() != conn) return;
          continue;
        }
        std::lock_guard<std::mutex> lock(peer->mu);
        if (peer->len == 0) continue;
        (void)::sendto(sock, d->data(), d->size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer->addr),
                       peer->len);
        uplink_.BytesDown.fetch_add(d->size());
      }
    });
  };
  std::vector<uint8_t> buf(kMaxDatagram);
  while (true) {
    auto r = stop_->PollFd(l.fd, POLLIN);
    if (!r) break;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        ::recvfrom(l.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    {
      std::lock_guard<std::mutex> lock(peer->mu);
      peer->addr = from;
      peer->len = fromLen;
    }
    auto conn = uplink_.Current();
    if (!conn) continue;
    if (conn != tunnelConn || conn->streams->UDPClosedByRelay(tunnelID)) {
      if (base::MonoNow() < retryAt) continue;
      auto id = conn->streams->OpenUDP(l.fwd.TargetIPv4, l.fwd.TargetPort, kOpenTimeout);
      if (!id) {
        l.refused.fetch_add(1);
        retryAt = base::MonoNow() + kUDPRetryAfter;
        log(fmt::format("基站拒绝 UDP 转发到 {}:{}：{}", l.fwd.TargetIPv4, l.fwd.TargetPort,
                        id.error().Message()));
        continue;
      }
      l.total.fetch_add(1);
      tunnelConn = conn;
      tunnelID = *id;
      startDown(conn, *id);
    }
    if (conn->streams->SendUDP(tunnelID, base::ByteView(buf.data(), static_cast<size_t>(n)))) {
      uplink_.BytesUp.fetch_add(static_cast<uint64_t>(n));
    }
  }
  downCancel();
  if (tunnelConn) tunnelConn->streams->CloseUDP(tunnelID);
}

}  // namespace tessaro::client
