// The HTTP client used towards the signaling server (HTTPS) and the home
// router (plain HTTP), on libcurl. An HTTPTransport fixes how connections are
// made — proxy from the environment, TLS 1.2 or newer, the system roots plus
// the roots of SSL_CERT_FILE — and keeps a connection cache that every client
// built on it shares. HTTPClient runs one request per call on the calling
// thread; the wait polls the transfer together with the context's Done
// descriptor, so a cancelled context ends the request at once.
//
// Transports and clients are thread-safe; concurrent Do calls are fine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef void CURL;

namespace tessaro::network {

struct HTTPHeader {
  std::string name;
  std::string value;
};

struct HTTPResponse {
  int status = 0;
  std::vector<HTTPHeader> headers;  // of the final response, in arrival order
  std::string body;                 // empty when the request streamed it
  bool truncated = false;           // the body reached the request's cap

  // The first header of that name (ASCII case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HTTPHeader> headers;
  std::string body;
  // Bytes of body kept; reading stops (without error) once reached.
  size_t maxBody = SIZE_MAX;
  // Ends the request with ErrIdleTimeout when no byte arrives for this long
  // (zero: no limit). Meant for long-lived streams.
  base::Duration idleTimeout{0};
  // Redirects are followed unless this is false; the answer is then the
  // redirect itself, with its Location header.
  bool followRedirects = true;
  // The source address of the connection; "" lets the system choose.
  std::string localAddress;
  // Streaming: called once with status and headers before any body byte, then
  // with each chunk of the body instead of collecting it. Returning false
  // ends the transfer; the call then succeeds with what was received.
  std::function<bool(const HTTPResponse& head)> onHead;
  std::function<bool(std::string_view chunk)> onBody;
};

extern const base::Error ErrIdleTimeout;  // "idle timeout: no data received"
// Why a request got no HTTP answer, where libcurl's result tells: the error of
// Do wraps one of these (test with Is). A time-out wraps ErrTimeout.
extern const base::Error ErrConnectionRefused;  // "connection refused"
extern const base::Error ErrHostUnreachable;    // "host unreachable"
extern const base::Error ErrNameNotResolved;    // "name not resolved"
extern const base::Error ErrTLSFailed;          // "TLS failed"

// A request that got no HTTP answer, by cause.
enum class RequestFailure { Refused, Unreachable, NameNotResolved, TLS, NoAnswer, Other };
// The cause in an error of Do; a time-out or an ended context is NoAnswer.
RequestFailure ClassifyRequestFailure(const base::Error& err);
// The cause in the program's own words, for log lines: library texts stay
// out of them.
std::string RequestFailureWords(RequestFailure failure);

class HTTPTransport {
 public:
  struct Options {
    bool proxyFromEnvironment = true;
    bool mergedRoots = true;
  };
  explicit HTTPTransport(Options options);
  ~HTTPTransport();
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  // A fresh easy handle with the transport's settings, joined to its
  // connection cache. The caller owns it (curl_easy_cleanup) and may add
  // per-request settings.
  CURL* NewHandle(std::string_view url) const;

 private:
  struct Share;
  Options options_;
  std::unique_ptr<Share> share_;
};

// Proxy from the environment, TLS 1.2 floor, merged roots.
std::shared_ptr<HTTPTransport> NewHTTPTransport();
// No proxy and no root settings: for LAN devices.
std::shared_ptr<HTTPTransport> NewPlainHTTPTransport();

class HTTPClient {
 public:
  // timeout: overall limit of one request, including reading the body
  // (zero: none; the context still bounds it).
  HTTPClient(std::shared_ptr<HTTPTransport> transport, base::Duration timeout);
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& request) const;

 private:
  std::shared_ptr<HTTPTransport> transport_;
  base::Duration timeout_;
};

// The roots given to libcurl beside the system's own, built once per process
// (http_roots_<system>.cc); empty when there are none to add, in which case
// libcurl's own system store is used alone. Linux: the system root bundle
// followed by every certificate of SSL_CERT_FILE (when that names another
// file), or empty when SSL_CERT_FILE adds nothing; without a system bundle
// the roots built in from Debian's ca-certificates stand in. Windows: the
// built-in roots and the certificates of SSL_CERT_FILE, beside the system's
// certificate store, which libcurl reads itself (Windows fetches a root into
// its store only when its own TLS client first meets it, so a fresh install's
// store lacks roots that libcurl would need).
const std::string& mergedRootBundle();
// Linux's form from a given system file and extra file (nullptr: none).
std::string rootBundleFor(const std::string& systemFile, const char* extraFile);
// Windows's form from an extra file (nullptr: none).
std::string rootBundleBesideStore(const char* extraFile);
// Points a new handle at the system's own store: Windows's certificate store
// (CURLSSLOPT_NATIVE_CA); on Linux libcurl's default is the system bundle
// already, and nothing is set.
void useSystemRootStore(CURL* easy);

}  // namespace tessaro::network
