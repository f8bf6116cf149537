#include "network/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/strings.h"
#include "network/address.h"
#include "network/udp.h"

namespace tessaro::network {

// Built at configure time (fallback_roots.cc.in).
extern const std::string_view kFallbackRootBundle;

const base::Error ErrIdleTimeout = base::Error::Sentinel("idle timeout: no data received");
const base::Error ErrConnectionRefused = base::Error::Sentinel("connection refused");
const base::Error ErrHostUnreachable = base::Error::Sentinel("host unreachable");
const base::Error ErrNameNotResolved = base::Error::Sentinel("name not resolved");
const base::Error ErrTLSFailed = base::Error::Sentinel("TLS failed");

namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr long kMaxRedirects = 10;
// How often the wait loop wakes without any event, to check the idle limit.
// The longest single wait of a transfer. curl shortens it to its own next
// timer (connect and transfer time-outs, retries), and the context's
// descriptor ends it on stop or deadline, so a quiet long-lived stream sleeps
// until data arrives instead of waking on a fixed slice.
constexpr int kMaxWaitMs = 60 * 60 * 1000;
// Winsock's "connection refused", which libcurl reports as the system error
// on Windows.
constexpr long kWSAConnectionRefused = 10061;

// The sentinel for a failure that got no HTTP answer, or null.
const base::Error* failureKind(CURL* easy, CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return &ErrNameNotResolved;
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      bool refused = osErrno == ECONNREFUSED || osErrno == kWSAConnectionRefused;
      return refused ? &ErrConnectionRefused : &ErrHostUnreachable;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return &ErrTLSFailed;
    default:
      return nullptr;
  }
}

// Has to run before any other libcurl call. The once flag lets several transports be built, also
// from different threads, with a single initialisation.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `path` is UTF-8; as a char8_t path it reaches Windows's wide file API
// unchanged (a narrow one would be read in the ANSI code page).
std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Go-style method word for error texts: "Get", "Post".
std::string methodWord(std::string_view method) {
  std::string m = base::ToLowerASCII(method);
  // "POST" is lowered to "post" and then becomes "Post". The arithmetic holds only for a first
  // character between a and z.
  if (!m.empty()) m[0] = char(m[0] - 'a' + 'A');
  return m;
}

// The host of a URL, for the loopback exception of the proxy rule.
std::string urlHost(std::string_view url) {
  std::string host;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  // libcurl returns an IPv6 host in its brackets; "[::1]" has to become "::1" before it can be
  // parsed as an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool isLoopbackHost(const std::string& host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = ParseIP(host);
  return ip && (IsLoopbackIPv4(*ip) || *ip == *ParseIP("::1"));
}

// State of one Do call, handed to both callbacks as their user pointer. It must stay in place
// until the transfer has ended. The two stop flags let Do tell a deliberate end from a real write
// error.
struct Transfer {
  const HTTPRequest* req = nullptr;
  HTTPResponse resp;
  bool headDelivered = false;
  bool stoppedByCaller = false;
  bool capReached = false;
  std::atomic<base::Clock::time_point> lastByte{base::Clock::now()};
  CURL* easy = nullptr;
};

// libcurl passes one complete header line per call, and returning anything but its length aborts
// the transfer. The blank line that closes the header block has no colon and is skipped. After a
// followed 301 and a 200, only the headers of the 200 remain.
size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->lastByte.store(base::Clock::now());
  std::string_view line(data, len);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new status line (after a redirect or an interim reply) starts a new
    // header set.
    t->resp.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.headers.push_back({std::string(base::TrimSpace(line.substr(0, colon))),
                             std::string(base::TrimSpace(line.substr(colon + 1)))});
  return len;
}

// Fixes the status and calls onHead at most once: onBodyChunk calls it for each chunk, and Do
// calls it again at the end for replies without a body. False means the caller wants no more.
bool deliverHead(Transfer* t) {
  if (t->headDelivered) return true;
  t->headDelivered = true;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  t->resp.status = int(code);
  if (t->req->onHead && !t->req->onHead(t->resp)) {
    t->stoppedByCaller = true;
    return false;
  }
  return true;
}

// Returning 0 for a non-empty chunk makes libcurl end the transfer with CURLE_WRITE_ERROR, which
// Do turns back into success when one of the stop flags is set. With onBody set, nothing is
// collected and maxBody does not apply.
size_t onBodyChunk(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->lastByte.store(base::Clock::now());
  if (!deliverHead(t)) return 0;
  if (t->req->onBody) {
    if (!t->req->onBody(std::string_view(data, len))) {
      t->stoppedByCaller = true;
      return 0;
    }
    return len;
  }
  // The body never grows past maxBody, so this cannot wrap. With maxBody 10 and 8 bytes held, a
  // chunk of 5 leaves room for 2: those are kept and the transfer stops. A chunk that fits exactly
  // does not count as truncated.
  size_t room = t->req->maxBody - t->resp.body.size();
  if (len > room) {
    // The cap ends the read like a limited reader would: what fits is kept
    // and the rest of the body is never fetched.
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    t->capReached = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

}  // namespace

// Returns "" both for a missing header and for one with an empty value; callers that must tell
// them apart have to search the list.
std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

// "" means libcurl's default bundle is enough: the system file had content and the extra file is
// unset, the same path, or empty. Otherwise the result is the complete set, system or built-in
// roots first, because it is used in place of the default file.
std::string rootBundleFor(const std::string& systemFile, const char* extraFile) {
  std::string system = readFile(systemFile);
  bool fallback = system.empty();
  // A host without a store of its own (a minimal NAS image, a container)
  // trusts the roots built in.
  if (fallback) system = std::string(kFallbackRootBundle);
  std::string added;
  if (extraFile && *extraFile && std::string(extraFile) != systemFile) added = readFile(extraFile);
  if (added.empty() && !fallback) return "";
  // Without the line break, the last END line and the next BEGIN line would join and spoil both
  // PEM blocks.
  if (!system.empty() && system.back() != '\n') system += '\n';
  return system + added;
}

std::string rootBundleBesideStore(const char* extraFile) {
  std::string added;
  if (extraFile && *extraFile) added = readFile(extraFile);
  std::string bundle(kFallbackRootBundle);
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  return bundle + added;
}

// One mutex for each kind of shared data, picked by libcurl's index. The access argument is
// ignored, so readers exclude each other too.
struct HTTPTransport::Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[data].unlock();
  }
};

HTTPTransport::HTTPTransport(Options options) : options_(options), share_(std::make_unique<Share>()) {
  globalInit();
  share_->handle = curl_share_init();
  curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
  curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  // The callbacks get the raw address of the heap-allocated Share, which stays fixed for the
  // transport's lifetime.
  curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Runs before share_ is destroyed, which it must, as the cleanup still takes the locks. Every easy
// handle from NewHandle has to be cleaned up by then, because libcurl refuses to free a share that
// is in use.
HTTPTransport::~HTTPTransport() { curl_share_cleanup(share_->handle); }

// The url only decides the proxy here; it is not set on the handle, so the caller must still set
// CURLOPT_URL.
CURL* HTTPTransport::NewHandle(std::string_view url) const {
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  curl_easy_setopt(e, CURLOPT_SHARE, share_->handle);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A cancelled request whose name lookup is still running ends at once: the
  // resolver thread is left to finish on its own instead of being waited
  // for (a lookup against a dead DNS server takes ten seconds).
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string host = urlHost(url);
  if (!options_.proxyFromEnvironment || isLoopbackHost(host)) {
    // An empty proxy disables libcurl's own reading of the proxy variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else if (base::HasPrefix(base::ToLowerASCII(url), "http:") && !std::getenv("http_proxy")) {
    // libcurl reads only the lower-case http_proxy (a CGI safeguard); the
    // upper-case form is the common one elsewhere.
    if (const char* p = std::getenv("HTTP_PROXY"); p && *p && !std::getenv("REQUEST_METHOD")) {
      curl_easy_setopt(e, CURLOPT_PROXY, p);
    }
  }
  useSystemRootStore(e);
  if (options_.mergedRoots) {
    const std::string& bundle = mergedRootBundle();
    if (!bundle.empty()) {
      // NOCOPY makes libcurl read the bundle in place. That works because mergedRootBundle returns
      // a reference to a static string, which outlives the handle.
      curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  return e;
}

std::shared_ptr<HTTPTransport> NewHTTPTransport() {
  // The values are positional: proxyFromEnvironment, then mergedRoots. Both are bool, so
  // reordering the fields would swap them without a compile error.
  return std::make_shared<HTTPTransport>(HTTPTransport::Options{true, true});
}

std::shared_ptr<HTTPTransport> NewPlainHTTPTransport() {
  return std::make_shared<HTTPTransport>(HTTPTransport::Options{false, false});
}

RequestFailure ClassifyRequestFailure(const base::Error& err) {
  if (err.Is(ErrConnectionRefused)) return RequestFailure::Refused;
  if (err.Is(ErrHostUnreachable)) return RequestFailure::Unreachable;
  if (err.Is(ErrNameNotResolved)) return RequestFailure::NameNotResolved;
  if (err.Is(ErrTLSFailed)) return RequestFailure::TLS;
  if (err.Is(ErrTimeout) || err.Is(ErrIdleTimeout) || err.Is(base::ErrCanceled) ||
      err.Is(base::ErrDeadlineExceeded)) {
    return RequestFailure::NoAnswer;
  }
  return RequestFailure::Other;
}

std::string RequestFailureWords(RequestFailure failure) {
  switch (failure) {
    case RequestFailure::Refused:
      return "连接被拒绝";
    case RequestFailure::Unreachable:
      return "网络不可达";
    case RequestFailure::NameNotResolved:
      return "无法解析域名";
    case RequestFailure::TLS:
      return "加密连接（TLS）失败";
    case RequestFailure::NoAnswer:
      return "无应答（超时）";
    case RequestFailure::Other:
      break;
  }
  return "网络错误";
}

HTTPClient::HTTPClient(std::shared_ptr<HTTPTransport> transport, base::Duration timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req) const {
  std::string what = fmt::format("{} {}", methodWord(req.method), base::Quote(req.url));
  if (auto err = ctx.Err()) return base::Err(base::Wrapf(*err, "{}: ", what));
  Transfer t;
  t.req = &req;
  t.easy = transport_->NewHandle(req.url);
  if (!t.easy) return base::Err(base::Errorf("{}: cannot create a transfer", what));
  CURL* e = t.easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyChunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (!req.followRedirects) curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  std::string localInterface = req.localAddress.empty() ? "" : "host!" + req.localAddress;
  if (!localInterface.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, localInterface.c_str());
  std::string method = base::ToUpperASCII(req.method);
  if (method == "POST" || !req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // The body goes at once; waiting for a 100-continue only adds a round trip.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (timeout_ > base::Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(ms > 0 ? ms : 1));
  }

  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, e);
  std::optional<base::Error> failure;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      failure = base::Errorf("{}: {}", what, curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (auto err = ctx.Err()) {
      failure = base::Wrapf(*err, "{}: ", what);
      break;
    }
    if (req.idleTimeout > base::Duration::zero() &&
        base::Clock::now() - t.lastByte.load() > req.idleTimeout) {
      failure = base::Wrapf(ErrIdleTimeout, "{}: ", what);
      break;
    }
    int waitMs = kMaxWaitMs;
    if (req.idleTimeout > base::Duration::zero()) {
      // Wake when the idle limit would pass if nothing arrives before.
      auto left = req.idleTimeout - (base::Clock::now() - t.lastByte.load());
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      waitMs = static_cast<int>(std::clamp<int64_t>(ms, 1, kMaxWaitMs));
    }
    curl_waitfd extra{static_cast<curl_socket_t>(ctx.Done()), CURL_WAIT_POLLIN, 0};
    int numfds = 0;
    curl_multi_poll(m, &extra, 1, waitMs, &numfds);
  }
  curl_multi_remove_handle(m, e);
  curl_multi_cleanup(m);
  curl_slist_free_all(headers);

  if (!failure && result == CURLE_OK) deliverHead(&t);
  if (!failure && result != CURLE_OK) {
    bool ourStop = result == CURLE_WRITE_ERROR && (t.stoppedByCaller || t.capReached);
    if (!ourStop) {
      std::string msg = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
      if (result == CURLE_OPERATION_TIMEDOUT) {
        failure = base::Error::Wrap(
            fmt::format("{}: {} (Client.Timeout exceeded)", what, ErrTimeout.Message()), ErrTimeout);
      } else if (const base::Error* kind = failureKind(e, result)) {
        failure = base::Error::Wrap(fmt::format("{}: {}", what, msg), *kind);
      } else {
        failure = base::Errorf("{}: {}", what, msg);
      }
    }
  }
  if (!t.headDelivered) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = int(code);
  }
  curl_easy_cleanup(e);
  if (failure) return base::Err(*failure);
  return std::move(t.resp);
}

}  // namespace tessaro::network
