// The ways a session reaches the LAN: TCP streams (dialled connections whose
// bytes travel as reliable messages, with flow control against the channel's
// backlog), UDP tunnels (a local socket per tunnel, datagrams sealed as
// tunnel data) and the console media forward (one socket per session whose
// traffic feeds the downlink pacer).
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/wake_fd.h"
#include "network/address.h"
#include "network/batch_io.h"
#include "network/connect_wait.h"
#include "network/socket_sys.h"
#include "protocol/bridge_codec.h"
#include "protocol/packets.h"
#include "relay/dataplane/data_plane.h"
#include "relay/dataplane/session.h"
#include "relay/host_services.h"
#include "relay/policy.h"
#include "relay/read_spin.h"
#include "relay/wire.h"

namespace tessaro::relay {

// The stream and tunnel messages (protocol/bridge_codec.h).
using protocol::EncodeTCPClose;
using protocol::EncodeTCPOpened;
using protocol::EncodeUDPClose;
using protocol::EncodeUDPOpened;
using protocol::kBridgeOpened;
using protocol::kChannelTCP;
using protocol::kChannelUDP;
using protocol::kTCPChunkSize;
using protocol::kTCPClose;
using protocol::kTCPData;
using protocol::kTCPOpenRefusedText;
using protocol::kUDPClose;
using protocol::kUDPOpenRefusedText;

namespace sys = network::sys;

namespace {

constexpr size_t kBridgeReadBufferSize = 4096;
// Console media datagrams taken with one system call.
constexpr int kConsoleReadBatch = 32;
constexpr auto kTCPDialTimeout = std::chrono::seconds(4);
constexpr size_t kReliableWindowLimit = 40;
constexpr auto kWindowRecheck = std::chrono::milliseconds(5);
constexpr size_t kTunnelSealBufferSize = 4200;
constexpr auto kDefaultBaseBackoff = std::chrono::milliseconds(10);
constexpr auto kDefaultMaxBackoff = std::chrono::milliseconds(250);
constexpr int kDefaultMaxRetries = 8;
// How long the data a phone sent before closing its stream may take to reach
// a host that reads slowly.
constexpr auto kFlushOnCloseTimeout = std::chrono::seconds(5);
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
constexpr const char* kStreamOverLimitLog =
    "TCP 流 #{} 待写入局域网主机的数据超过上限（{} KiB），主机未及时读取，已关闭该流";
constexpr const char* kStreamDataDroppedLog = "TCP 流 #{} 关闭时仍有 {} 字节未能写入局域网主机，已丢弃";
constexpr const char* kStreamLimitLog =
    "手机 {} 打开的 TCP 流已达上限（每台 {} 个 / 共 {} 个），已拒绝新的连接";
constexpr const char* kTunnelLimitLog =
    "手机 {} 打开的 UDP 隧道已达上限（每台 {} 个 / 共 {} 个），已拒绝新的隧道";

// A TCP connection to target:port from localIP (any port), within the dial
// time-out and the stop signal, in the mode sys::PrepareConnectedStream
// gives. `errnum` is the system's error code of a failure, or the <cerrno>
// value of one the dial itself decides.
base::Result<int> dialTCP(const std::string& target, uint16_t port, const std::string& localIP,
                          const base::ContextPtr& stop, int& errnum) {
  errnum = 0;
  std::string addrText = network::JoinHostPort(target, port);
  auto fail = [&](int err, const std::string& what) {
    errnum = err;
    return base::Err(base::Errorf("dial tcp {}: {}", addrText, what));
  };
  auto dst = UDPAddr::FromHostPort(target, port);
  if (!dst || dst->ss.ss_family != AF_INET) return fail(EINVAL, "invalid IPv4 address");
  int fd = sys::NewStreamSocket(AF_INET);
  if (fd < 0) {
    int err = sys::LastError();
    return fail(err, "socket: " + sys::StrError(err));
  }
  if (!localIP.empty()) {
    if (auto local = UDPAddr::FromHostPort(localIP, 0); local && local->ss.ss_family == AF_INET) {
      if (!sys::BindSocket(fd, local->sa(), local->len)) {
        int err = sys::LastError();
        sys::CloseSocket(fd);
        return fail(err, "bind: " + sys::StrError(err));
      }
    }
  }
  if (int err = sys::StartConnect(fd, dst->sa(), dst->len); err != 0) {
    if (!sys::ConnectPending(err)) {
      sys::CloseSocket(fd);
      return fail(err, "connect: " + sys::StrError(err));
    }
    auto [dialCtx, cancel] = base::WithTimeout(stop, kTCPDialTimeout);
    // Without its descriptor the time-out could never end the wait.
    if (auto ready = dialCtx->InitStatus(); !ready) {
      cancel();
      sys::CloseSocket(fd);
      return fail(EMFILE, ready.error().Message());
    }
    auto r = network::WaitForConnect(*dialCtx, fd);
    cancel();
    if (!r.has_value()) {
      sys::CloseSocket(fd);
      if (stop->IsDone()) return fail(ECANCELED, "operation was canceled");
      return fail(ETIMEDOUT, "i/o timeout");
    }
    if (int soErr = sys::PendingError(fd); soErr != 0) {
      sys::CloseSocket(fd);
      return fail(soErr, "connect: " + sys::StrError(soErr));
    }
  }
  sys::PrepareConnectedStream(fd);
  return fd;
}

}  // namespace

std::string formatTCPOpenError(const base::Error* err, int errnum, uint16_t port) {
  if (err == nullptr) return "";
  if (sys::ConnectionRefused(errnum) ||
      base::Contains(base::ToLowerASCII(err->Message()), "connection refused")) {
    return fmt::format("主机拒绝连接（端口 {} 未开放，主机可能仍在待机或刚唤醒中）", port);
  }
  if (sys::HostUnreachable(errnum)) {
    return fmt::format("家庭局域网内暂时联系不上主机（{}）", err->Message());
  }
  return err->Message();
}

tcpBridge::~tcpBridge() {
  (void)dropQueue();
  if (conn >= 0) sys::CloseSocket(conn);
}

tcpBridge::writeResult tcpBridge::write(base::ByteView data) {
  if (data.empty()) return writeResult::queued;
  std::lock_guard<std::mutex> lock(closeMu);
  if (closed) return writeResult::closed;
  if (data.size() > queueLimit - std::min(queueLimit, queuedBytes)) return writeResult::overLimit;
  if (writeBudget && !writeBudget->TryTake(data.size())) return writeResult::overLimit;
  writeQ.emplace_back(data.begin(), data.end());
  queuedBytes += data.size();
  writeCond.notify_one();
  return writeResult::queued;
}

size_t tcpBridge::dropQueue() {
  std::lock_guard<std::mutex> lock(closeMu);
  size_t dropped = queuedBytes;
  writeQ.clear();
  queuedBytes = 0;
  if (writeBudget && dropped > 0) writeBudget->Give(dropped);
  return dropped;
}

std::optional<base::Bytes> tcpBridge::nextChunk(bool& flushing) {
  std::unique_lock<std::mutex> lock(closeMu);
  writeCond.wait(lock, [&] { return closed || !writeQ.empty(); });
  flushing = closed;
  if (writeQ.empty() || (closed && !flushOnClose)) return std::nullopt;
  base::Bytes chunk = std::move(writeQ.front());
  writeQ.pop_front();
  queuedBytes -= chunk.size();
  if (writeBudget) writeBudget->Give(chunk.size());
  return chunk;
}

void tcpBridge::closeWithPeerFlag(bool byPeer) {
  int fd;
  base::CancelFunc reader, writer;
  {
    std::lock_guard<std::mutex> lock(closeMu);
    if (byPeer) closedByPeer = true;
    if (closed) return;
    closed = true;
    writeCond.notify_all();
    fd = conn;
    reader = wakeReader;
    writer = wakeWriter;
  }
  // Shut down rather than close: the reader and writer tasks may be inside a
  // call on the descriptor, which is released with the bridge. The writer
  // drops what is still queued and reports it.
  sys::ShutdownStream(fd, false);
  if (reader) reader();
  if (writer) writer();
}

void tcpBridge::abort() {
  int fd;
  base::CancelFunc reader, writer;
  {
    std::lock_guard<std::mutex> lock(closeMu);
    closedByPeer = true;
    if (closed && !flushOnClose) return;
    closed = true;
    flushOnClose = false;
    writeCond.notify_all();
    fd = conn;
    reader = wakeReader;
    writer = wakeWriter;
  }
  sys::ShutdownStream(fd, false);
  if (reader) reader();
  if (writer) writer();
}

void tcpBridge::closeAfterFlush() {
  int fd;
  base::CancelFunc reader;
  {
    std::lock_guard<std::mutex> lock(closeMu);
    closedByPeer = true;
    if (closed) return;
    closed = true;
    flushOnClose = true;
    writeCond.notify_all();
    fd = conn;
    reader = wakeReader;
  }
  // The reader ends at once; the writer empties the queue, then shuts the
  // connection down.
  sys::ShutdownStream(fd, true);
  if (reader) reader();
}

bool tcpBridge::isClosed() {
  std::lock_guard<std::mutex> lock(closeMu);
  return closed;
}

bool tcpBridge::isClosedByPeer() {
  std::lock_guard<std::mutex> lock(closeMu);
  return closedByPeer;
}

bool tcpBridge::attach(int fd, base::CancelFunc reader, base::CancelFunc writer) {
  std::lock_guard<std::mutex> lock(closeMu);
  if (closed) return false;
  conn = fd;
  wakeReader = std::move(reader);
  wakeWriter = std::move(writer);
  return true;
}

int tcpBridge::connFd() {
  std::lock_guard<std::mutex> lock(closeMu);
  return conn;
}

void udpBridge::close() {
  bool expected = false;
  if (!closed.compare_exchange_strong(expected, true)) return;
  if (cancel) cancel();
  if (sock) (void)sock->closeOnce();
}

void sessionState::closeResources() {
  {
    std::lock_guard<std::mutex> dl(dlMu);
    dlClosed = true;
  }
  if (downlinkStopCancel) downlinkStopCancel();
  if (ps5Cancel) ps5Cancel();
  ps5Cancel = nullptr;
  if (ps5Sock) (void)ps5Sock->closeOnce();
  ps5Sock.reset();
  for (auto& [id, b] : tcpBridges) b->abort();
  tcpBridges.clear();
  for (auto& [id, b] : udpBridges) b->close();
  udpBridges.clear();
}

localBind DataPlane::localBindFor(const std::string& target) {
  LANRoute lan = host_.LANFacts();
  return resolveLocalBindForTarget(lan.ip, lan.netmask, lan.iface, target, options_.bindLoopbackOnly);
}

void DataPlane::removeTCPBridgeIfCurrent(const std::shared_ptr<sessionState>& s,
                                         const std::shared_ptr<tcpBridge>& b) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = s->tcpBridges.find(b->streamID);
  if (it != s->tcpBridges.end() && it->second == b) s->tcpBridges.erase(it);
}

void DataPlane::openTCPBridge(uint64_t sid, uint16_t streamID, const std::string& target, uint16_t port) {
  std::shared_ptr<sessionState> s;
  auto b = std::make_shared<tcpBridge>(streamID, limits_->tcpWriteBudget, limits_->tcpStreamQueueLimit);
  base::ContextPtr stop;
  localBind bind = localBindFor(target);
  bool loopbackOnly = options_.bindLoopbackOnly;
  std::string client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = table_.Find(sid);
    if (!s || !run_) return;
    if (auto old = s->tcpBridges.find(streamID); old != s->tcpBridges.end()) {
      old->second->abort();
      s->tcpBridges.erase(old);
    }
    b->slot = limits_->streams.TryAcquire(sid);
    if (b->slot) s->tcpBridges[streamID] = b;
    stop = run_;
    client = s->clientName;
  }
  if (!b->slot) {
    if (limits_->streams.ShouldReportRefusal(base::MonoNow(), kRefusalLogInterval)) {
      auto l = limits_->streams.CurrentLimits();
      log(fmt::format(kStreamLimitLog, client, l.perSession, l.total), LogLevel::Warning);
    }
    sendReliableToSession(sid, kChannelTCP, kBridgeOpened,
                          EncodeTCPOpened(streamID, false, kTCPOpenRefusedText));
    return;
  }
  bool started = tasks_.Go("relay-tcp", [this, s, b, target, port, bind, loopbackOnly, stop] {
    tcpStreamTask(s, b, target, port, bind.ip, loopbackOnly, stop);
  });
  if (!started) {
    b->closeWithPeerFlag(true);
    removeTCPBridgeIfCurrent(s, b);
    sendReliableToSession(sid, kChannelTCP, kBridgeOpened,
                          EncodeTCPOpened(streamID, false, kTCPOpenRefusedText));
  }
}

void DataPlane::writeToTCPBridge(uint64_t sid, uint16_t streamID, base::ByteView data) {
  std::shared_ptr<tcpBridge> b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessionState* s = table_.Get(sid);
    if (!s) return;
    auto& streams = s->tcpBridges;
    auto bit = streams.find(streamID);
    if (bit == streams.end()) return;
    if (bit->second->write(data) != tcpBridge::writeResult::overLimit) return;
    // The host reads more slowly than the phone sends. Holding back the
    // acknowledgement would stall every stream and control message of the
    // session behind this one, so the stream ends instead.
    b = bit->second;
    b->closeWithPeerFlag(true);
    streams.erase(bit);
  }
  log(fmt::format(kStreamOverLimitLog, streamID, b->queueLimit >> 10), LogLevel::Warning);
  sendReliableToSession(sid, kChannelTCP, kTCPClose, EncodeTCPClose(streamID));
}

void DataPlane::closeTCPBridgeByPhone(uint64_t sid, uint16_t streamID) {
  std::lock_guard<std::mutex> lock(mu_);
  sessionState* s = table_.Get(sid);
  if (!s) return;
  auto& streams = s->tcpBridges;
  auto bit = streams.find(streamID);
  if (bit == streams.end()) return;
  bit->second->closeAfterFlush();
  streams.erase(bit);
}

void DataPlane::logDroppedStreamData(uint16_t streamID, size_t bytes) {
  if (bytes > 0) log(fmt::format(kStreamDataDroppedLog, streamID, bytes), LogLevel::Warning);
}

void DataPlane::tcpStreamTask(std::shared_ptr<sessionState> s, std::shared_ptr<tcpBridge> b,
                              std::string target, uint16_t port, std::string localIP, bool loopbackOnly,
                              base::ContextPtr stop) {
  const uint64_t sid = s->id;
  int errnum = 0;
  auto dialed = dialTCP(target, port, loopbackOnly ? "" : localIP, stop, errnum);
  if (!dialed) {
    b->closeWithPeerFlag(false);
    removeTCPBridgeIfCurrent(s, b);
    std::string text = formatTCPOpenError(&dialed.error(), errnum, port);
    log(fmt::format("代连主机 TCP {}:{} 失败：{}", target, port, text));
    sendReliableToSession(sid, kChannelTCP, kBridgeOpened, EncodeTCPOpened(b->streamID, false, text));
    return;
  }
  int fd = *dialed;
  // Where shutting the connection down wakes no waiter, the reader and the
  // writer wait on contexts of their own that a close cancels.
  base::ContextPtr readStop = stop, writeStop = stop;
  base::CancelFunc wakeReader, wakeWriter;
  if (!sys::kShutdownWakesPollers) {
    auto [r, rc] = base::WithCancel(stop);
    auto [w, wc] = base::WithCancel(stop);
    if (r->InitStatus() && w->InitStatus()) {
      readStop = r;
      writeStop = w;
      wakeReader = rc;
      wakeWriter = wc;
    } else {
      rc();
      wc();
    }
  }
  if (!b->attach(fd, wakeReader, wakeWriter)) {
    if (wakeReader) wakeReader();
    if (wakeWriter) wakeWriter();
    sys::CloseSocket(fd);
    logDroppedStreamData(b->streamID, b->dropQueue());
    return;
  }
  sendReliableToSession(sid, kChannelTCP, kBridgeOpened, EncodeTCPOpened(b->streamID, true, ""));

  if (!tasks_.Go("relay-tcp-writer", [this, b, fd, writeStop] { tcpWriterTask(b, fd, writeStop); })) {
    // Without a writer the stream cannot carry the phone's data: end it
    // with its notice.
    b->closeWithPeerFlag(false);
  }

  std::vector<uint8_t> buf(kBridgeReadBufferSize);
  base::Bytes msg;
  msg.reserve(2 + kTCPChunkSize);
  for (;;) {
    auto ready = readStop->PollFd(fd, base::kPollIn);
    long n = -1;
    if (ready.has_value()) {
      int err = 0;
      do {
        n = sys::StreamRecv(fd, buf.data(), buf.size());
        err = n < 0 ? sys::LastError() : 0;
      } while (n < 0 && sys::Interrupted(err));
      // A stream that stays non-blocking may see a wake-up with nothing to
      // read.
      if (n < 0 && sys::WouldBlock(err) && !b->isClosed()) continue;
    }
    if (n <= 0) break;
    for (size_t off = 0; off < static_cast<size_t>(n); off += kTCPChunkSize) {
      size_t len = std::min(kTCPChunkSize, static_cast<size_t>(n) - off);
      if (!waitSessionReliableWindow(stop, sid, s.get(), b.get(), kReliableWindowLimit)) {
        b->closeWithPeerFlag(true);
        removeTCPBridgeIfCurrent(s, b);
        return;
      }
      msg.clear();
      msg.push_back(static_cast<uint8_t>(b->streamID >> 8));
      msg.push_back(static_cast<uint8_t>(b->streamID));
      msg.insert(msg.end(), buf.begin() + static_cast<ptrdiff_t>(off),
                 buf.begin() + static_cast<ptrdiff_t>(off + len));
      sendReliableToSession(sid, kChannelTCP, kTCPData, msg);
    }
  }
  bool byPeer = b->isClosedByPeer();
  b->closeWithPeerFlag(false);
  removeTCPBridgeIfCurrent(s, b);
  if (!byPeer) sendReliableToSession(sid, kChannelTCP, kTCPClose, EncodeTCPClose(b->streamID));
}

void DataPlane::tcpWriterTask(std::shared_ptr<tcpBridge> b, int fd, base::ContextPtr stop) {
  std::optional<base::MonoTime> flushDeadline;
  for (;;) {
    bool flushing = false;
    auto chunk = b->nextChunk(flushing);
    if (!chunk) break;
    if (flushing && !flushDeadline) flushDeadline = base::MonoNow() + kFlushOnCloseTimeout;
    size_t off = 0;
    while (off < chunk->size()) {
      // A host that stops reading blocks the write here until the stream is
      // shut down, the relay stops, or the final flush runs out of time.
      base::Duration wait = base::Duration(-1);
      if (flushDeadline) wait = std::max(base::Duration::zero(), *flushDeadline - base::MonoNow());
      auto ready = stop->PollFd(fd, base::kPollOut, wait);
      if (!ready.has_value() || *ready == 0) {
        b->closeWithPeerFlag(false);
        logDroppedStreamData(b->streamID, chunk->size() - off + b->dropQueue());
        return;
      }
      long n = sys::StreamSend(fd, chunk->data() + off, chunk->size() - off);
      if (n < 0 && (sys::Interrupted(sys::LastError()) || sys::WouldBlock(sys::LastError()))) continue;
      if (n <= 0) {
        // The reader then fails and sends the close notice.
        b->closeWithPeerFlag(false);
        logDroppedStreamData(b->streamID, chunk->size() - off + b->dropQueue());
        return;
      }
      off += static_cast<size_t>(n);
    }
  }
  // Closed: after the phone's own close everything queued has been written
  // and the host now sees the end; after any other close what was still
  // queued is dropped, and said so.
  size_t dropped = b->dropQueue();
  sys::ShutdownStream(fd, false);
  logDroppedStreamData(b->streamID, dropped);
}

bool DataPlane::waitSessionReliableWindow(const base::ContextPtr& stop, uint64_t sid, sessionState* s,
                                          tcpBridge* b, size_t limit) {
  if (s == nullptr) return false;
  auto open = [&] { return !b->isClosed() && !stop->IsDone(); };
  if (s->reliable.UnackedCount() < limit) return open();
  base::sys::PollEntry fds[2] = {{stop->Done(), base::kPollIn, 0},
                                 {s->reliable.AckNotify().Fd(), base::kPollIn, 0}};
  std::string pollError;
  while (s->reliable.UnackedCount() >= limit) {
    if (!open()) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!running_ || table_.Get(sid) != s) return false;
    }
    fds[0].revents = fds[1].revents = 0;
    int r = base::sys::PollFds(fds, 2, static_cast<int>(std::chrono::milliseconds(kWindowRecheck).count()),
                               &pollError);
    if (r > 0 && fds[0].revents != 0) return false;
    if (r > 0 && fds[1].revents != 0) s->reliable.AckNotify().TryTake();
  }
  return open();
}

void DataPlane::openUDPBridge(uint64_t sid, uint16_t tunnelID, const std::string& target, uint16_t port) {
  std::string failure;
  std::string refusedClient;
  localBind bind = localBindFor(target);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto s = table_.Find(sid);
    if (!s || !running_ || !run_) return;
    if (auto old = s->udpBridges.find(tunnelID); old != s->udpBridges.end()) {
      old->second->close();
      s->udpBridges.erase(old);
    }
    auto slot = limits_->tunnels.TryAcquire(sid);
    if (!slot) {
      refusedClient = s->clientName;
      failure = kUDPOpenRefusedText;
    } else {
      std::string listen = localListenAddress(bind.ip);
      auto [ctx, cancel] = base::WithCancel(run_);
      auto ready = ctx->InitStatus();
      base::Result<relaySocketPtr> sock = base::Err("no stop signal");
      if (ready) sock = listenUDP4(listen);
      auto dst = UDPAddr::FromHostPort(target, port);
      if (!ready || !sock || !dst) {
        cancel();
        if (sock) (void)(*sock)->closeOnce();
        failure = !ready ? ready.error().Message()
                         : (sock ? std::string("invalid target address") : sock.error().Message());
      } else {
        auto b = std::make_shared<udpBridge>();
        b->channelID = tunnelID;
        b->slot = std::move(slot);
        b->sock = *sock;
        b->target = *dst;
        b->cancel = cancel;
        s->udpBridges[tunnelID] = b;
        if (!tasks_.Go("relay-tunnel", [this, ctx = ctx, s, b] { pumpUDPBridgeToClient(ctx, s, b); })) {
          s->udpBridges.erase(tunnelID);
          b->close();
          failure = kUDPOpenRefusedText;
        }
      }
    }
  }
  if (!refusedClient.empty() && limits_->tunnels.ShouldReportRefusal(base::MonoNow(), kRefusalLogInterval)) {
    auto l = limits_->tunnels.CurrentLimits();
    log(fmt::format(kTunnelLimitLog, refusedClient, l.perSession, l.total), LogLevel::Warning);
  }
  if (!failure.empty()) {
    sendReliableToSession(sid, kChannelUDP, kBridgeOpened, EncodeUDPOpened(tunnelID, false, failure));
    return;
  }
  sendReliableToSession(sid, kChannelUDP, kBridgeOpened, EncodeUDPOpened(tunnelID, true, ""));
  log(fmt::format("打开通用 UDP 隧道 #{}：{}:{}", tunnelID, target, port));
}

void DataPlane::pumpUDPBridgeToClient(base::ContextPtr stop, std::shared_ptr<sessionState> s,
                                      std::shared_ptr<udpBridge> b) {
  DataPlaneTimings t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = timings_;
  }
  base::Duration baseWait = t.socketErrBaseBackoff > base::Duration::zero()
                                ? t.socketErrBaseBackoff
                                : base::Duration(kDefaultBaseBackoff);
  base::Duration maxWait =
      std::max(t.socketErrMaxBackoff > base::Duration::zero() ? t.socketErrMaxBackoff
                                                              : base::Duration(kDefaultMaxBackoff),
               baseWait);
  int maxRetries = t.socketErrMaxRetries > 0 ? t.socketErrMaxRetries : kDefaultMaxRetries;
  base::Duration backoff = baseWait;
  int failures = 0;

  std::vector<uint8_t> buf(kBridgeReadBufferSize + 2);
  base::Bytes sealed;
  sealed.reserve(kTunnelSealBufferSize);
  const int fd = b->sock->fd();
  for (;;) {
    long n = sys::RecvFrom(fd, buf.data() + 2, kBridgeReadBufferSize, nullptr, nullptr);
    int err = n < 0 ? sys::LastError() : 0;
    if (n < 0 && sys::WouldBlock(err)) {
      auto r = stop->PollFd(fd, base::kPollIn);
      if (!r.has_value() || b->closed || b->sock->isClosed()) break;
      continue;
    }
    if (n < 0) {
      if (stop->IsDone() || b->closed || b->sock->isClosed()) break;
      if (sys::Interrupted(err)) continue;
      socketReadErrors_.fetch_add(1, std::memory_order_relaxed);
      ++failures;
      if (isFatalSocketErrno(err) || failures >= maxRetries) break;
      if (stop->WaitFor(backoff)) break;
      backoff = std::min(backoff * 2, maxWait);
      continue;
    }
    if (b->closed || b->sock->isClosed()) break;
    failures = 0;
    backoff = baseWait;
    buf[0] = static_cast<uint8_t>(b->channelID >> 8);
    buf[1] = static_cast<uint8_t>(b->channelID);
    relaySocketPtr reply;
    UDPAddr to;
    {
      std::lock_guard<std::mutex> dl(s->dlMu);
      if (s->dlClosed || !s->replySock || !s->clientAddr.valid()) break;
      reply = s->replySock;
      to = s->clientAddr;
    }
    auto wire = sealPacket(sealed, protocol::TypeTunnelData, s->id, s->nextServerNonce(),
                           base::ByteView(buf.data(), static_cast<size_t>(n) + 2), *s->sessionAEAD);
    if (!wire) continue;
    reply->send(*wire, to);
    size_t len = static_cast<size_t>(n);
    s->packets.fetch_add(1, std::memory_order_relaxed);
    s->bytes.fetch_add(len, std::memory_order_relaxed);
    packetsForwarded_.fetch_add(1, std::memory_order_relaxed);
    bytesForwarded_.fetch_add(len, std::memory_order_relaxed);
    rateWindowBytes_.fetch_add(len, std::memory_order_relaxed);
  }
  bool wasClosed = b->closed.load();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = s->udpBridges.find(b->channelID);
    if (it != s->udpBridges.end() && it->second == b) s->udpBridges.erase(it);
  }
  b->close();
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped = !run_ || run_->IsDone();
  }
  if (!wasClosed && !stopped)
    sendReliableToSession(s->id, kChannelUDP, kUDPClose, EncodeUDPClose(b->channelID));
}

base::Status DataPlane::openConsoleForwardLocked(const std::shared_ptr<sessionState>& s,
                                                 const localBind& bind, const std::string& target,
                                                 uint16_t port, const std::string& mode) {
  if (s->ps5Cancel) s->ps5Cancel();
  s->ps5Cancel = nullptr;
  if (s->ps5Sock) (void)s->ps5Sock->closeOnce();
  s->ps5Sock.reset();
  if (!run_) return base::Err("relay is not running");
  std::string listen = localListenAddress(bind.ip);
  auto [ctx, cancel] = base::WithCancel(run_);
  if (auto ready = ctx->InitStatus(); !ready) {
    cancel();
    return ready;
  }
  auto sock = listenUDP4(listen);
  if (!sock) {
    cancel();
    return base::Err(sock.error());
  }
  auto dst = UDPAddr::FromHostPort(target, port);
  if (!dst) {
    cancel();
    (void)(*sock)->closeOnce();
    return base::Err(base::Errorf("invalid console address {}", target));
  }
  s->ps5Sock = *sock;
  s->ps5Cancel = cancel;
  s->ps5Target = *dst;
  s->streamMode = ParseStreamClassifierMode(mode);
  {
    std::lock_guard<std::mutex> dl(s->dlMu);
    ++s->streamGen;
    s->mediaRing.Reset();
    if (s->pacer) s->pacer->Reset();
    s->desiredFEC = {};
    s->desiredRSFEC = {};
    s->fecController.Reset();
    s->hasSeenVideo = false;
  }
  s->uplinkDedup.Reset();
  relaySocketPtr sockPtr = *sock;
  if (!tasks_.Go("relay-console", [this, ctx = ctx, s, sockPtr] { pumpPS5ToClient(ctx, s, sockPtr); })) {
    cancel();
    (void)sockPtr->closeOnce();
    s->ps5Cancel = nullptr;
    s->ps5Sock.reset();
    return base::Err("no thread for the console forward");
  }
  return base::Ok();
}

void DataPlane::pumpPS5ToClient(base::ContextPtr stop, std::shared_ptr<sessionState> s, relaySocketPtr sock) {
  relayThreadPin pin(!options_.disableSideEffects, "relay-console");
  DataPlaneTimings t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = timings_;
  }
  base::Duration baseWait = t.socketErrBaseBackoff > base::Duration::zero()
                                ? t.socketErrBaseBackoff
                                : base::Duration(kDefaultBaseBackoff);
  base::Duration maxWait =
      std::max(t.socketErrMaxBackoff > base::Duration::zero() ? t.socketErrMaxBackoff
                                                              : base::Duration(kDefaultMaxBackoff),
               baseWait);
  int maxRetries = t.socketErrMaxRetries > 0 ? t.socketErrMaxRetries : kDefaultMaxRetries;
  base::Duration backoff = baseWait;
  int failures = 0;
  // Each datagram lands in a pool slot that the pacer, the media ring and
  // the downlink pass then share; the rare datagram longer than a slot runs
  // on into its spill area and is moved to an exact-size buffer.
  constexpr size_t kSpill = kBridgeReadBufferSize - PacketPool::kSlotCapacity;
  network::DatagramReader reader(kConsoleReadBatch);
  std::vector<PacketBuffer> slots(kConsoleReadBatch);
  // Uninitialised, so it becomes resident only where long datagrams land.
  std::unique_ptr<uint8_t[]> spill(new uint8_t[kConsoleReadBatch * kSpill]);
  std::vector<QueuedPacket> arrived;
  arrived.reserve(kConsoleReadBatch);
  auto lend = [&](int i) {
    slots[i] = s->mediaPool.Acquire();
    reader.setBuffer(i, slots[i].data(), slots[i].capacity(), spill.get() + i * kSpill, kSpill);
  };
  for (int i = 0; i < kConsoleReadBatch; ++i) lend(i);
  const int fd = sock->fd();
  // While media flows the pump may ask the socket again rather than sleep
  // (read_spin.h): the next burst then finds it awake.
  ReadSpinner spinner(readSpinSlots_.get());
  base::sys::PollEntry fds[2] = {{fd, base::kPollIn, 0}, {stop->Done(), base::kPollIn, 0}};
  for (;;) {
    int n = reader.receive(fd, network::kReceiveDontWait);
    int err = n < 0 ? sys::LastError() : 0;
    if (n < 0 && sys::WouldBlock(err)) {
      auto wait = spinner.onEmpty(base::MonoNow());
      if (wait == ReadSpinner::duration::zero()) {
        if (stop->IsDone() || sock->isClosed()) return;
        continue;
      }
      auto timeout = wait == ReadSpinner::kUntilReadable
                         ? std::chrono::nanoseconds(-1)
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
      fds[0].revents = fds[1].revents = 0;
      std::string pollError;
      int r = base::sys::PollFdsFor(fds, 2, timeout, &pollError);
      if (r < 0 || fds[1].revents != 0 || stop->IsDone() || sock->isClosed()) return;
      continue;
    }
    if (n < 0) {
      if (stop->IsDone() || sock->isClosed()) return;
      if (sys::Interrupted(err)) continue;
      socketReadErrors_.fetch_add(1, std::memory_order_relaxed);
      ++failures;
      if (isFatalSocketErrno(err) || failures >= maxRetries) {
        (void)sock->closeOnce();
        return;
      }
      if (stop->WaitFor(backoff)) return;
      backoff = std::min(backoff * 2, maxWait);
      continue;
    }
    if (sock->isClosed()) return;
    failures = 0;
    backoff = baseWait;
    auto now = base::MonoNow();
    auto mode = static_cast<protocol::StreamClassifierMode>(s->streamMode.load(std::memory_order_relaxed));
    arrived.clear();
    for (int i = 0; i < n; ++i) {
      size_t len = std::min(reader.length(i), kBridgeReadBufferSize);
      QueuedPacket qp;
      if (len > slots[i].capacity()) {
        qp.Buffer = PacketBuffer::Heap(len);
        std::memcpy(qp.Buffer.data(), slots[i].data(), slots[i].capacity());
        std::memcpy(qp.Buffer.data() + slots[i].capacity(), spill.get() + i * kSpill,
                    len - slots[i].capacity());
        qp.Buffer.setSize(len);
      } else {
        slots[i].setSize(len);
        qp.Buffer = std::move(slots[i]);
      }
      qp.Kind = ClassifyDownlinkWithMode(qp.Buffer.view(), mode);
      qp.EnqueuedAt = now;
      arrived.push_back(std::move(qp));
    }
    bool wake = false;
    {
      std::lock_guard<std::mutex> dl(s->dlMu);
      if (s->dlClosed || !s->pacer) return;
      for (auto& qp : arrived) {
        bool due = IsImmediate(qp.Kind) || s->pacer->PacedCount() == 0;
        s->pacer->Enqueue(std::move(qp), now);
        if (!due) due = s->pacer->NextWakeDelay(now).Delay <= base::Duration::zero();
        wake = wake || due;
      }
    }
    // Something is due: send it from here when the downlink task is idle,
    // else hand it over.
    if (wake && !s->runDownlinkInline()) s->wakeDownlink();
    spinner.onDatagram(now, base::MonoNow(), n);
    for (int i = 0; i < n; ++i) {
      if (slots[i]) {
        slots[i].setSize(0);  // a long datagram was copied out: the slot is still ours
        continue;
      }
      lend(i);
    }
  }
}

}  // namespace tessaro::relay
