#include "webui/http_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "base/task_group.h"
#include "network/address.h"
#include "network/socket_sys.h"
#include "platform/descriptors.h"

namespace tessaro::webui {

namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// How often connections still sending their request are checked against
// their deadlines.
constexpr auto kSweepInterval = 250ms;
// How long Close waits for suspended connections to come back to the loop
// before it leaves the daemon to the process's end.
constexpr auto kCloseWait = 2s;
constexpr auto kClosePoll = 5ms;
// Most a stream hands the loop per call.
constexpr size_t kStreamBlock = 8 * 1024;
// Each connection's buffer for its header and the response being written:
// room for any header a browser sends, and most of what an open stream
// costs.
constexpr size_t kConnectionMemory = 16 * 1024;
// Descriptors left for everything else in the process (relay sockets,
// bridges, log files) when the connection cap is fitted to the limit.
constexpr uint64_t kDescriptorReserve = 256;
constexpr unsigned kMinConnections = 32;
constexpr int kListenBacklog = 512;
constexpr const char* kTooLargeBody = "request body too large\n";
constexpr const char* kBusyBody = "console busy, try again\n";
// Connections displaced to make room and not yet closed by the loop, as a
// share of the loopback reserve they borrow from.
constexpr unsigned kEvictingShare = 2;

// Gives the numeric address with its port; a null address or a family other than IPv4 and IPv6
// gives "".
std::string addressText(const sockaddr* sa) {
  if (sa == nullptr) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return network::JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return network::JoinHostPort(buf, ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace

// ---- request and response helpers ----

bool httpRequest::hasHeader(std::string_view name) const { return headerCount(name) > 0; }

// n counts down over the matching headers only, so n = 1 returns the second value of that name
// even when other headers stand between the two.
std::string httpRequest::header(std::string_view name, size_t n) const {
  for (const auto& [k, v] : headers) {
    if (!base::EqualFoldASCII(k, name)) continue;
    if (n == 0) return v;
    --n;
  }
  return "";
}

size_t httpRequest::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += base::EqualFoldASCII(h.first, name) ? 1 : 0;
  return n;
}

// The first match keeps its place and its spelling and gets the new value; only a name not yet
// present is appended.
void httpResponse::setHeader(std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (base::EqualFoldASCII(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

bool httpResponse::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldASCII(h.first, name)) return true;
  }
  return false;
}

void httpResponse::setContent(std::string content, std::string contentType) {
  body = std::move(content);
  setHeader("Content-Type", std::move(contentType));
}

void httpResponse::redirect(std::string location, int code) {
  status = code;
  setHeader("Location", std::move(location));
  body.clear();
}

// The stream has no connection yet. A message sent now waits in pending_ until the loop first
// reads the stream, so a handler can send the initial state before it returns.
std::shared_ptr<httpStream> httpResponse::openStream(std::string contentType) {
  setHeader("Content-Type", std::move(contentType));
  body.clear();
  stream = std::make_shared<httpStream>();
  return stream;
}

// ---- the server ----

// One TCP connection: what the deadlines and the room-making need. Owned by
// the loop (created and freed in its connection notices); the sweeper and
// the accept policy read it under connMu.
struct connState {
  int fd = -1;
  uint32_t ip = 0;        // the client's IPv4 address
  bool loopback = false;  // a local client: one of the reserve's
  steadyClock::time_point opened;
  steadyClock::time_point headerDeadline;
  steadyClock::time_point requestDeadline;
  bool awaitingHeader = true;
  // Still owes its request: the header or the body.
  bool reading = true;
  bool shut = false;
  bool evicted = false;
  std::string target;  // the raw request target of the request being read

  // When the request owed is late: the header has both deadlines, the body
  // the request's. It never moves earlier while a request is read.
  steadyClock::time_point due() const {
    return awaitingHeader ? std::min(headerDeadline, requestDeadline) : requestDeadline;
  }
};

// One request from its header to its answer. The loop and the worker that
// runs the handler share it; mu guards conn, done and suspended. The body's
// share of the budget goes back when the last holder lets go.
struct requestState {
  std::mutex mu;
  httpRequest req;
  httpResponse res;
  MHD_Connection* conn = nullptr;
  bool dispatched = false;
  bool done = false;
  bool suspended = false;
  // The answer already decided while the body comes in (413 or 503).
  unsigned refusal = 0;
  std::atomic<size_t>* budget = nullptr;
  size_t reserved = 0;

  ~requestState() {
    if (budget != nullptr) budget->fetch_sub(reserved);
  }
};

using requestBox = std::shared_ptr<requestState>;

struct streamBinding;

struct httpServer::impl {
  MHD_Daemon* daemon = nullptr;
  std::string addr;
  uint16_t port = 0;
  httpLimits limits;
  AcceptFilter filter;
  Handler handler;
  httpHeaders always;

  Gate gate;

  std::mutex connMu;
  std::unordered_set<connState*> conns;
  unsigned lanConns = 0;      // not local, displaced ones included
  unsigned readingConns = 0;  // owing their request
  unsigned evicting = 0;      // displaced and not yet closed

  std::atomic<size_t> bodyBytes{0};

  std::mutex streamMu;
  std::list<std::shared_ptr<httpStream>> streams;  // in the order they opened

  std::mutex jobMu;
  std::condition_variable jobCv;
  std::condition_variable idleCv;
  std::deque<requestBox> jobs;
  unsigned running = 0;
  bool stopping = false;
  std::vector<std::thread> workers;

  std::mutex sweepMu;
  std::condition_variable sweepCv;
  bool sweepStop = false;
  std::thread sweeper;
  // The sweep waits for a deadline only while a connection owes its
  // request; otherwise it sleeps untimed.
  std::atomic<bool> sweepArmed{false};

  // Connections suspended and not yet back in the loop; the library must
  // not be stopped while any is.
  std::atomic<int> suspended{0};
  bool closed = false;
  // Set at close: the accept policy turns every new connection away.
  std::atomic<bool> refusing{false};

  void work();
  void sweep();
  // The earliest deadline of a connection still owing its request; under
  // connMu.
  std::optional<steadyClock::time_point> nextDeadlineLocked() const;
  // A connection began to owe a request: wakes a sweep that waits untimed.
  void deadlineSet();
  // No connection owes a request any more: a sweep waiting for a deadline
  // looks again (and goes untimed).
  void deadlinesGone();
  // The accept policy's room rule for a client at `ip`.
  bool makeRoom(uint32_t ip, bool loopback);
  // Takes n more bytes of the body budget for the request.
  bool reserveBody(requestState& r, size_t n);
  void releaseBody(requestState& r);
  void enqueue(requestBox r);
  MHD_Result queue(MHD_Connection* conn, requestState& r);
  void streamEnded(const std::shared_ptr<httpStream>& s);
};

struct streamBinding {
  httpServer::impl* server;
  std::shared_ptr<httpStream> stream;
};

// Access to httpStream's fields for the loop's callbacks.
struct httpStreamAccess {
  // Copies the next piece of the message in progress, taking up the pending one when there is
  // none. With max at 8192, a 20000-byte message leaves in pieces of 8192, 8192 and 3616 bytes,
  // with offset_ holding the position between calls. With nothing to send it ends the stream or
  // suspends the connection.
  static ssize_t read(streamBinding& b, char* buf, size_t max) {
    httpStream& s = *b.stream;
    std::lock_guard<std::mutex> lock(s.mu_);
    if (!s.current_ && s.pending_) {
      s.current_ = std::move(s.pending_);
      s.offset_ = 0;
    }
    if (s.current_) {
      const std::string& m = *s.current_;
      size_t n = std::min(max, m.size() - s.offset_);
      std::memcpy(buf, m.data() + s.offset_, n);
      s.offset_ += n;
      // A sent message is let go at once: an idle stream holds none.
      if (s.offset_ >= m.size()) s.current_.reset();
      // An empty message yields no bytes and falls through: returning 0 without suspending would
      // make the loop ask again at once.
      if (n > 0) return static_cast<ssize_t>(n);
    }
    // Reached only when no message is left, so one that was pending when Close was called still
    // goes out before the end.
    if (s.closed_ || s.conn_ == nullptr) return MHD_CONTENT_READER_END_OF_STREAM;
    // The flag, the counter and the suspension change under mu_, so a Send from another thread
    // comes either before, and its message is found above, or after, and it resumes the
    // connection. No wake-up is lost in between.
    s.suspended_ = true;
    b.server->suspended++;
    MHD_suspend_connection(static_cast<MHD_Connection*>(s.conn_));
    return 0;
  }

  // The loop calls the reader again only once a suspended stream is back.
  static void back(streamBinding& b) {
    httpStream& s = *b.stream;
    std::lock_guard<std::mutex> lock(s.mu_);
    if (s.suspended_) {
      s.suspended_ = false;
      b.server->suspended--;
    }
  }

  static void bind(httpStream& s, MHD_Connection* conn) {
    std::lock_guard<std::mutex> lock(s.mu_);
    s.conn_ = conn;
  }

  // The stream's last step, run when the library frees the response. Clearing conn_ keeps a late
  // Send or Close from touching a connection that is gone; ended_ makes a later OnClose run its
  // function at once.
  static void ended(streamBinding& b) {
    httpStream& s = *b.stream;
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(s.mu_);
      if (s.suspended_) {
        s.suspended_ = false;
        b.server->suspended--;
      }
      s.conn_ = nullptr;
      s.closed_ = true;
      s.ended_ = true;
      fn = std::move(s.onClose_);
      s.onClose_ = nullptr;
    }
    // Runs without mu_, so the callback may call the stream's own methods: Send returns false and
    // Close does nothing.
    if (fn) fn();
  }
};

bool httpStream::Send(std::string message) {
  return Send(std::make_shared<const std::string>(std::move(message)));
}

bool httpStream::Send(std::shared_ptr<const std::string> message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  // Overwrites a message that has not started: if A is being written and B and then C are sent, B
  // is dropped and C follows A. True therefore means accepted, not delivered.
  pending_ = std::move(message);
  if (suspended_ && conn_ != nullptr) MHD_resume_connection(static_cast<MHD_Connection*>(conn_));
  return true;
}

void httpStream::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  // An idle stream sits outside the loop, so it must be resumed for the reader to run and report
  // the end.
  if (suspended_ && conn_ != nullptr) MHD_resume_connection(static_cast<MHD_Connection*>(conn_));
}

// Before the end, a second call replaces the function set by the first. After the end, fn runs on
// the caller's thread, outside the lock.
void httpStream::OnClose(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) {
      onClose_ = std::move(fn);
      return;
    }
  }
  fn();
}

namespace {

// ---- the loop's callbacks ----

// The client's IPv4 address (host order) and whether it is loopback.
std::pair<uint32_t, bool> clientIPv4(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return {0, false};
  uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  return {ip, (ip >> 24) == 127};
}

MHD_Result acceptPolicy(void* cls, const sockaddr* addr, socklen_t) {
  auto* s = static_cast<httpServer::impl*>(cls);
  if (s->refusing.load()) return MHD_NO;
  auto [ip, loopback] = clientIPv4(addr);
  using kind = httpServer::clientKind;
  kind k = s->filter ? s->filter(addressText(addr)) : (loopback ? kind::local : kind::lan);
  if (k == kind::refused) return MHD_NO;
  return s->makeRoom(ip, k == kind::local) ? MHD_YES : MHD_NO;
}

connState* connOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<connState*>(info->socket_context) : nullptr;
}

void connectionNotice(void* cls, MHD_Connection* conn, void** socketContext,
                      MHD_ConnectionNotificationCode code) {
  auto* s = static_cast<httpServer::impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* cs = new connState();
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    cs->fd = info ? static_cast<int>(info->connect_fd) : -1;
    const MHD_ConnectionInfo* client = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* sa = client ? client->client_addr : nullptr;
    std::tie(cs->ip, cs->loopback) = clientIPv4(sa);
    if (s->filter) cs->loopback = s->filter(addressText(sa)) == httpServer::clientKind::local;
    cs->opened = steadyClock::now();
    cs->headerDeadline = cs->opened + s->limits.headerTimeout;
    cs->requestDeadline = cs->opened + s->limits.requestTimeout;
    {
      std::lock_guard<std::mutex> lock(s->connMu);
      s->conns.insert(cs);
      if (!cs->loopback) s->lanConns++;
      s->readingConns++;
      *socketContext = cs;
    }
    s->deadlineSet();
    return;
  }
  auto* cs = static_cast<connState*>(*socketContext);
  if (cs == nullptr) return;
  bool noneOwing;
  {
    std::lock_guard<std::mutex> lock(s->connMu);
    s->conns.erase(cs);
    if (!cs->loopback) s->lanConns--;
    if (cs->reading) s->readingConns--;
    noneOwing = s->readingConns == 0;
    if (cs->evicted) s->evicting--;
  }
  delete cs;
  *socketContext = nullptr;
  if (noneOwing) s->deadlinesGone();
}

// Keeps the raw target, which the library later hands to access only in decoded form without the
// query. The null returned here becomes the request's initial context, by which access recognises
// its first call.
void* uriSeen(void*, const char* uri, MHD_Connection* conn) {
  if (connState* cs = connOf(conn)) cs->target = uri ? uri : "";
  return nullptr;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<httpHeaders*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

void requestDone(void* cls, MHD_Connection* conn, void** conCls, MHD_RequestTerminationCode) {
  auto* s = static_cast<httpServer::impl*>(cls);
  if (auto* box = static_cast<requestBox*>(*conCls)) {
    {
      std::lock_guard<std::mutex> lock((*box)->mu);
      (*box)->conn = nullptr;
      if ((*box)->suspended) {
        (*box)->suspended = false;
        s->suspended--;
      }
    }
    delete box;
    *conCls = nullptr;
  }
  // Between requests a keep-alive connection owes the next request in time.
  if (connState* cs = connOf(conn)) {
    auto now = steadyClock::now();
    std::lock_guard<std::mutex> lock(s->connMu);
    cs->awaitingHeader = true;
    if (!cs->reading) s->readingConns++;
    cs->reading = true;
    cs->headerDeadline = now + s->limits.headerTimeout;
    cs->requestDeadline = now + s->limits.requestTimeout;
  }
  s->deadlineSet();
}

ssize_t streamRead(void* cls, uint64_t, char* buf, size_t max) {
  auto* b = static_cast<streamBinding*>(cls);
  // Being called proves that the connection is back in the loop. The old suspension must be
  // settled first, because read may suspend again and count a new one.
  httpStreamAccess::back(*b);
  return httpStreamAccess::read(*b, buf, max);
}

void streamFree(void* cls) {
  auto* b = static_cast<streamBinding*>(cls);
  httpStreamAccess::ended(*b);
  // Called after the stream's lock has been released. It finds nothing when the stream was
  // evicted, as eviction has already removed it from the list.
  b->server->streamEnded(b->stream);
  delete b;
}

// The library keeps the text pointer instead of copying, so text must outlive the response;
// callers pass a constant. Destroying resp after queueing drops only this function's reference.
MHD_Result queuePlain(MHD_Connection* conn, unsigned status, const char* text, const httpHeaders& always) {
  MHD_Response* resp =
      MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  if (resp == nullptr) return MHD_NO;
  for (const auto& [k, v] : always) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_add_response_header(resp, "Content-Type", "text/plain; charset=utf-8");
  MHD_Result r = MHD_queue_response(conn, status, resp);
  MHD_destroy_response(resp);
  return r;
}

// The connection has its whole request (or its answer is decided): its
// deadlines no longer apply.
void requestRead(httpServer::impl* s, MHD_Connection* conn) {
  if (connState* cs = connOf(conn)) {
    std::lock_guard<std::mutex> lock(s->connMu);
    if (cs->reading) s->readingConns--;
    cs->reading = false;
  }
}

MHD_Result access(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                  const char* upload, size_t* uploadSize, void** conCls) {
  auto* s = static_cast<httpServer::impl*>(cls);
  auto* box = static_cast<requestBox*>(*conCls);
  if (box == nullptr) {
    // The header is complete.
    auto r = std::make_shared<requestState>();
    r->budget = &s->bodyBytes;
    connState* cs = connOf(conn);
    {
      std::lock_guard<std::mutex> lock(s->connMu);
      if (cs) cs->awaitingHeader = false;
    }
    r->req.method = method ? method : "";
    r->req.path = url ? url : "";
    r->req.target = cs && !cs->target.empty() ? cs->target : r->req.path;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    r->req.remoteAddr = addressText(info ? info->client_addr : nullptr);
    MHD_get_connection_values(conn, MHD_HEADER_KIND, collectHeader, &r->req.headers);
    *conCls = new requestBox(r);
    // Judged on the header alone: a refused request's body is never read.
    if (s->gate && !s->gate(r->req, r->res)) {
      requestRead(s, conn);
      return s->queue(conn, *r);
    }
    const char* length = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr) {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(length, &end, 10);
      if (errno != 0 || n > s->limits.maxBodyBytes) {
        requestRead(s, conn);
        return queuePlain(conn, MHD_HTTP_CONTENT_TOO_LARGE, kTooLargeBody, s->always);
      }
      if (n > 0 && !s->reserveBody(*r, static_cast<size_t>(n))) {
        requestRead(s, conn);
        return queuePlain(conn, MHD_HTTP_SERVICE_UNAVAILABLE, kBusyBody, s->always);
      }
    }
    return MHD_YES;
  }
  requestState& r = **box;
  if (*uploadSize != 0) {
    if (r.refusal == 0) {
      size_t need = r.req.body.size() + *uploadSize;
      if (need > s->limits.maxBodyBytes) {
        r.refusal = MHD_HTTP_CONTENT_TOO_LARGE;
      } else if (need > r.reserved && !s->reserveBody(r, need - r.reserved)) {
        r.refusal = MHD_HTTP_SERVICE_UNAVAILABLE;
      }
      if (r.refusal != 0) {
        r.req.body.clear();
        r.req.body.shrink_to_fit();
        s->releaseBody(r);
      }
    }
    if (r.refusal == 0) r.req.body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  requestRead(s, conn);
  if (r.refusal == MHD_HTTP_CONTENT_TOO_LARGE) {
    return queuePlain(conn, MHD_HTTP_CONTENT_TOO_LARGE, kTooLargeBody, s->always);
  }
  if (r.refusal != 0) return queuePlain(conn, r.refusal, kBusyBody, s->always);
  bool dispatch = false;
  bool answered = false;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    answered = r.done;
    if (r.suspended) {
      // Back from the worker.
      r.suspended = false;
      s->suspended--;
    }
    if (!r.done) {
      // The handler runs on a worker; the connection waits outside the
      // loop until it is done.
      dispatch = !r.dispatched;
      r.dispatched = true;
      r.conn = conn;
      r.suspended = true;
      s->suspended++;
      MHD_suspend_connection(conn);
    } else {
      r.conn = nullptr;
    }
  }
  if (!answered) {
    if (dispatch) s->enqueue(*box);
    return MHD_YES;
  }
  return s->queue(conn, r);
}

}  // namespace

bool httpServer::impl::makeRoom(uint32_t ip, bool loopback) {
  // Local clients have the reserve on top of the LAN's share; the library's
  // total cap is theirs to meet.
  if (loopback) return true;
  std::lock_guard<std::mutex> lock(connMu);
  const unsigned lanShare = limits.maxConnections - limits.loopbackReserve;
  if (lanConns < lanShare) return true;
  if (evicting >= std::max(1u, limits.loopbackReserve / kEvictingShare)) return false;
  // Full: the address holding the most gives up its oldest connection that
  // still owes its request, unless the newcomer's own holds as many.
  struct holder {
    unsigned count = 0;
    connState* oldest = nullptr;
  };
  std::unordered_map<uint32_t, holder> by;
  for (connState* cs : conns) {
    if (cs->loopback || cs->shut) continue;
    holder& h = by[cs->ip];
    h.count++;
    if (cs->reading && (h.oldest == nullptr || cs->opened < h.oldest->opened)) h.oldest = cs;
  }
  unsigned own = by.count(ip) ? by[ip].count : 0;
  holder* most = nullptr;
  for (auto& [addr, h] : by) {
    if (h.oldest != nullptr && (most == nullptr || h.count > most->count)) most = &h;
  }
  if (most == nullptr || most->count <= own + 1) return false;
  connState* victim = most->oldest;
  network::sys::ShutdownStream(victim->fd, false);
  victim->shut = true;
  victim->evicted = true;
  evicting++;
  return true;
}

bool httpServer::impl::reserveBody(requestState& r, size_t n) {
  size_t cur = bodyBytes.load();
  do {
    if (n > limits.maxBodyMemory || cur > limits.maxBodyMemory - n) return false;
  } while (!bodyBytes.compare_exchange_weak(cur, cur + n));
  r.reserved += n;
  return true;
}

void httpServer::impl::releaseBody(requestState& r) {
  bodyBytes.fetch_sub(r.reserved);
  r.reserved = 0;
}

void httpServer::impl::enqueue(requestBox r) {
  std::lock_guard<std::mutex> lock(jobMu);
  jobs.push_back(std::move(r));
  jobCv.notify_one();
}

void httpServer::impl::work() {
  base::SetThreadName("webui-http");
  for (;;) {
    requestBox r;
    bool serve;
    {
      std::unique_lock<std::mutex> lock(jobMu);
      jobCv.wait(lock, [this] { return !jobs.empty() || stopping; });
      if (jobs.empty()) return;
      r = std::move(jobs.front());
      jobs.pop_front();
      serve = !stopping;
      ++running;
    }
    if (serve) {
      handler(r->req, r->res);
      // The body is done with: its share goes back before the answer does.
      r->req.body = std::string();
      releaseBody(*r);
    } else {
      r->res = httpResponse();
      r->res.status = 503;
      r->res.setContent("console is shutting down\n", "text/plain; charset=utf-8");
    }
    {
      std::lock_guard<std::mutex> lock(r->mu);
      r->done = true;
      if (r->conn != nullptr && r->suspended) MHD_resume_connection(r->conn);
    }
    std::lock_guard<std::mutex> lock(jobMu);
    if (--running == 0 && jobs.empty()) idleCv.notify_all();
  }
}

MHD_Result httpServer::impl::queue(MHD_Connection* conn, requestState& r) {
  httpResponse& res = r.res;
  MHD_Response* resp = nullptr;
  streamBinding* binding = nullptr;
  if (res.stream) {
    // The binding belongs to the response once that is created, and streamFree deletes it; only a
    // failed creation deletes it here. The stream is bound before queueing, so the first read
    // finds its connection.
    binding = new streamBinding{this, res.stream};
    httpStreamAccess::bind(*res.stream, conn);
    resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, streamRead, binding, streamFree);
  } else {
    // The library takes its own copy, so the response does not depend on how long res lives.
    resp = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (resp == nullptr) {
    delete binding;
    return MHD_NO;
  }
  for (const auto& [k, v] : always) MHD_add_response_header(resp, k.c_str(), v.c_str());
  for (const auto& [k, v] : res.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_Result ok = MHD_queue_response(conn, static_cast<unsigned>(res.status), resp);
  MHD_destroy_response(resp);
  if (res.stream) {
    std::shared_ptr<httpStream> evict;
    {
      std::lock_guard<std::mutex> lock(streamMu);
      streams.push_back(res.stream);
      // With a cap of 256, the 257th stream pushes out the front of the list, which is the oldest.
      // It leaves the count at once, though its connection may still be finishing a message.
      if (streams.size() > limits.maxStreams) {
        evict = std::move(streams.front());
        streams.pop_front();
      }
    }
    // Closed outside streamMu: the list lock and a stream's own lock are never held together,
    // which rules out a deadlock between them.
    if (evict) evict->Close();
  }
  return ok;
}

void httpServer::impl::streamEnded(const std::shared_ptr<httpStream>& s) {
  std::lock_guard<std::mutex> lock(streamMu);
  auto it = std::find(streams.begin(), streams.end(), s);
  if (it != streams.end()) streams.erase(it);
}

std::optional<steadyClock::time_point> httpServer::impl::nextDeadlineLocked() const {
  std::optional<steadyClock::time_point> next;
  for (const connState* cs : conns) {
    if (!cs->reading || cs->shut || cs->fd < 0) continue;
    auto due = cs->due();
    if (!next || due < *next) next = due;
  }
  return next;
}

void httpServer::impl::sweep() {
  base::SetThreadName("webui-sweep");
  std::unique_lock<std::mutex> lock(sweepMu);
  while (!sweepStop) {
    std::optional<steadyClock::time_point> next;
    {
      std::lock_guard<std::mutex> cl(connMu);
      next = nextDeadlineLocked();
    }
    // Deadlines only move later while the sweep waits for one; a new one
    // where there was none wakes it (deadlineSet).
    sweepArmed = next.has_value();
    if (!next) {
      sweepCv.wait(lock);
      continue;
    }
    // Not before the sweep's grain: deadlines that close together are
    // swept in one pass.
    auto wake = std::max(*next, steadyClock::now() + kSweepInterval);
    sweepCv.wait_until(lock, wake);
    if (sweepStop) break;
    auto now = steadyClock::now();
    std::lock_guard<std::mutex> cl(connMu);
    for (connState* cs : conns) {
      if (!cs->reading || cs->shut || cs->fd < 0) continue;
      if (now < cs->due()) continue;
      // The loop sees the end of input and closes the connection itself
      // (Windows' loop when it next reads, or at the idle time-out); the
      // descriptor stays the loop's until its close notice.
      network::sys::ShutdownStream(cs->fd, false);
      cs->shut = true;
    }
  }
}

void httpServer::impl::deadlinesGone() {
  std::lock_guard<std::mutex> sl(sweepMu);
  if (sweepArmed.load()) sweepCv.notify_all();
}

void httpServer::impl::deadlineSet() {
  // Under sweepMu the sweep is either still to look at the connections or
  // already waiting, never between the two.
  std::lock_guard<std::mutex> sl(sweepMu);
  if (!sweepArmed.load()) sweepCv.notify_all();
}

base::Result<std::unique_ptr<httpServer>> httpServer::Listen(const std::string& host, uint16_t port,
                                                             httpLimits limits, AcceptFilter filter,
                                                             Handler handler, httpHeaders always, Gate gate) {
  const std::string address = network::JoinHostPort(host, port);
  auto fail = [&address](int e) {
    return base::Err(base::Errorf("listen tcp4 {}: {}", address,
                                  e != 0 ? network::sys::StrError(e) : std::string("cannot listen")));
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    // A name ("localhost", from the hosts file) listens on its first IPv4
    // address.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = host.empty() ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr || res->ai_addr == nullptr || res->ai_family != AF_INET) {
      if (res != nullptr) ::freeaddrinfo(res);
      return base::Err(base::Errorf("listen tcp4 {}: lookup {}: {}", address, host,
                                    rc != 0 ? ::gai_strerror(rc) : "no IPv4 address"));
    }
    sa.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  int fd = network::sys::NewStreamSocket(AF_INET);
  if (fd < 0) return fail(network::sys::LastError());
  // Address reuse, never port sharing: a second console cannot take over.
  if (!network::sys::BindAndListen(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, kListenBacklog)) {
    int e = network::sys::LastError();
    network::sys::CloseSocket(fd);
    return fail(e);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  network::sys::LocalAddress(fd, &bound, &len);
  const auto* boundIn = reinterpret_cast<const sockaddr_in*>(&bound);

  // The caps fit the descriptors this process may open.
  uint64_t ceiling =
      platform::RaiseDescriptorLimit(static_cast<uint64_t>(limits.maxConnections) + kDescriptorReserve);
  if (ceiling != 0) {
    uint64_t room =
        ceiling > kDescriptorReserve + kMinConnections ? ceiling - kDescriptorReserve : kMinConnections;
    limits.maxConnections = static_cast<unsigned>(std::min<uint64_t>(limits.maxConnections, room));
  }
  limits.maxStreams = std::min<size_t>(limits.maxStreams, limits.maxConnections / 2 + 1);
  limits.maxPerAddress = std::min(limits.maxPerAddress, limits.maxConnections);
  limits.loopbackReserve = std::min(limits.loopbackReserve, limits.maxConnections / 2);

  auto p = std::make_unique<impl>();
  p->addr = addressText(reinterpret_cast<const sockaddr*>(&bound));
  p->port = ntohs(boundIn->sin_port);
  p->limits = limits;
  p->filter = std::move(filter);
  p->handler = std::move(handler);
  p->always = std::move(always);
  p->gate = std::move(gate);
  impl* raw = p.get();
  p->daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, acceptPolicy, raw, access, raw,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd), MHD_OPTION_CONNECTION_LIMIT,
      limits.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.maxPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idleTimeout.count()),
      MHD_OPTION_NOTIFY_CONNECTION, connectionNotice, raw, MHD_OPTION_NOTIFY_COMPLETED, requestDone, raw,
      MHD_OPTION_URI_LOG_CALLBACK, uriSeen, raw, MHD_OPTION_END);
  if (p->daemon == nullptr) {
    network::sys::CloseSocket(fd);
    return base::Err(base::Errorf("listen tcp4 {}: cannot start the HTTP server", address));
  }
  for (unsigned i = 0; i < std::max(1u, limits.workers); ++i) p->workers.emplace_back([raw] { raw->work(); });
  p->sweeper = std::thread([raw] { raw->sweep(); });
  return std::unique_ptr<httpServer>(new httpServer(std::move(p)));
}

httpServer::httpServer(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

httpServer::~httpServer() { Close(); }

std::string httpServer::Address() const { return impl_->addr; }

uint16_t httpServer::Port() const { return impl_->port; }

const httpLimits& httpServer::Limits() const { return impl_->limits; }

size_t httpServer::BodyBytesHeld() const { return impl_->bodyBytes.load(); }

bool httpServer::SweepArmed() const { return impl_->sweepArmed.load(); }

size_t httpServer::OpenConnections() {
  std::lock_guard<std::mutex> lock(impl_->connMu);
  return impl_->conns.size();
}

size_t httpServer::OpenStreams() {
  std::lock_guard<std::mutex> lock(impl_->streamMu);
  return impl_->streams.size();
}

// Must not be called from a handler, since it waits for running handlers to finish, nor from two
// threads at once, as closed is a plain flag. The order matters: streams and workers first release
// their suspended connections, and only then can the daemon stop.
void httpServer::Close() {
  impl& s = *impl_;
  if (s.closed) return;
  s.closed = true;
  // No new connection from here on. The listening socket stays the
  // library's, which closes it when it stops: quiescing the daemon instead
  // races with its own thread over the epoll set (both take the socket out,
  // and the library aborts the process when its thread comes second).
  s.refusing = true;
  // A copy of the list, so that the streams can be closed without holding streamMu.
  std::vector<std::shared_ptr<httpStream>> open;
  {
    std::lock_guard<std::mutex> lock(s.streamMu);
    open.assign(s.streams.begin(), s.streams.end());
  }
  for (auto& st : open) st->Close();
  {
    std::unique_lock<std::mutex> lock(s.jobMu);
    s.stopping = true;
    s.jobCv.notify_all();
    s.idleCv.wait(lock, [&s] { return s.running == 0 && s.jobs.empty(); });
  }
  for (auto& w : s.workers) w.join();
  s.workers.clear();
  {
    std::lock_guard<std::mutex> lock(s.sweepMu);
    s.sweepStop = true;
    s.sweepCv.notify_all();
  }
  s.sweeper.join();
  // Resuming only asks the loop to take a connection back; the counter falls when the loop next
  // calls back for it, hence the short polling.
  auto deadline = steadyClock::now() + kCloseWait;
  while (s.suspended.load() > 0 && steadyClock::now() < deadline) std::this_thread::sleep_for(kClosePoll);
  if (s.suspended.load() == 0) MHD_stop_daemon(s.daemon);
  // Otherwise a connection still waits in the library, which refuses to
  // stop then; the daemon, turning every new connection away, is left to
  // the end of the process.
  s.daemon = nullptr;
}

}  // namespace tessaro::webui
