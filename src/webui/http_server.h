// httpServer is the console's HTTP/1.1 server: one event loop (libmicrohttpd
// on epoll, on Windows WSAPoll) holds every connection, a few worker threads run the handlers,
// so an open event stream or a slow client costs a socket and a little
// memory, never a thread. It enforces what no handler can: a source refused
// by the accept filter is closed before a byte is read; a request header
// must arrive whole within the header time-out and the whole request within
// the request time-out; the gate judges each request on its header, so a
// refused one never has its body read; connections are capped in total and
// per client address, and a share of them is kept for local clients; when
// the LAN's share is full, a newcomer displaces a connection still owing its
// request from the address that holds the most; request bodies above the
// cap get 413 before they are read, and bodies being read share one memory
// budget (503 past it); open streams are capped, the oldest closed first.
//
// The owner builds it with Listen and ends it with Close. The handler runs
// on a worker thread and may be called concurrently; the accept filter and
// the gate run on the loop thread and must not block. httpStream's calls are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tessaro::webui {

using httpHeaders = std::vector<std::pair<std::string, std::string>>;

struct httpRequest {
  std::string method;
  std::string target;      // as sent: path and query
  std::string path;        // percent-decoded path without the query
  std::string remoteAddr;  // "ip:port"
  httpHeaders headers;
  std::string body;

  bool hasHeader(std::string_view name) const;
  // The n-th value of a header (names match without regard to case); empty
  // when there is none.
  std::string header(std::string_view name, size_t n = 0) const;
  size_t headerCount(std::string_view name) const;
};

// A response that stays open: messages are written in order as they come. A
// stream holds at most one message besides the one being written; a newer
// message replaces one that has not started (each message is a whole state,
// so the newest is the one worth sending to a slow reader).
class httpStream {
 public:
  // False once the stream has ended. One message may go to many streams:
  // it is shared, not copied.
  bool Send(std::shared_ptr<const std::string> message);
  bool Send(std::string message);
  // Ends the stream after the message being written.
  void Close();
  // Runs once when the stream has ended, however it ended (client gone,
  // Close, eviction, shutdown); at once when it already has.
  void OnClose(std::function<void()> fn);

 private:
  friend class httpServer;
  friend struct httpStreamAccess;
  std::mutex mu_;
  void* conn_ = nullptr;  // the connection while it is bound and open
  bool suspended_ = false;
  bool closed_ = false;
  bool ended_ = false;
  std::shared_ptr<const std::string> current_;
  size_t offset_ = 0;
  std::shared_ptr<const std::string> pending_;
  std::function<void()> onClose_;
};

struct httpResponse {
  int status = 200;
  httpHeaders headers;
  std::string body;

  // Replaces a header of that name.
  void setHeader(std::string_view name, std::string value);
  bool hasHeader(std::string_view name) const;
  void setContent(std::string content, std::string contentType);
  void redirect(std::string location, int code);
  // Turns the response into a stream with this content type; messages may
  // be sent at once, they go out when the response starts.
  std::shared_ptr<httpStream> openStream(std::string contentType);

  std::shared_ptr<httpStream> stream;
};

struct httpLimits {
  std::chrono::milliseconds headerTimeout{5000};
  // The header and the body together, counted from the connection's start
  // (on a keep-alive connection from the end of the request before).
  std::chrono::milliseconds requestTimeout{10000};
  // A connection that moves no byte for this long (a body or a response
  // read too slowly) is closed.
  std::chrono::seconds idleTimeout{30};
  unsigned maxConnections = 512;
  unsigned maxPerAddress = 64;
  // Of maxConnections, those only local clients may take: this machine's
  // own window and commands get in whatever LAN devices hold.
  unsigned loopbackReserve = 64;
  size_t maxStreams = 256;
  size_t maxBodyBytes = 1 << 20;
  // All request bodies being read or handled at one time.
  size_t maxBodyMemory = 8 << 20;
  unsigned workers = 4;
};

class httpServer {
 public:
  using Handler = std::function<void(const httpRequest&, httpResponse&)>;
  // Who a client is, from its address alone.
  enum class clientKind { refused, lan, local };
  // Sees the client's address as "ip:port" before anything is read; local
  // clients (this machine) have the loopback reserve. Without a filter,
  // loopback addresses are local and others are LAN.
  using AcceptFilter = std::function<clientKind(const std::string& remoteAddr)>;
  // Sees each request once its header is complete (the body is empty), on
  // the loop thread. False: the refusal it wrote is sent, the body is never
  // read and the connection closes.
  using Gate = std::function<bool(const httpRequest& header, httpResponse& refusal)>;

  // Binds TCP over IPv4 on host:port (port 0: any free port) and serves.
  // `always` headers go on every response the handler gives.
  static base::Result<std::unique_ptr<httpServer>> Listen(const std::string& host, uint16_t port,
                                                          httpLimits limits, AcceptFilter filter,
                                                          Handler handler, httpHeaders always,
                                                          Gate gate = nullptr);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // The bound address as "ip:port", and its port.
  std::string Address() const;
  uint16_t Port() const;
  size_t OpenStreams();
  // Connections the loop holds now (accepted and not yet closed).
  size_t OpenConnections();
  // Bytes of request bodies held now (reserved from the body budget).
  size_t BodyBytesHeld() const;
  // Whether the deadline sweep waits for a deadline: only while a connection
  // owes its request (an open stream owes none), so an idle console, or one
  // that only feeds its streams, wakes nothing for it.
  bool SweepArmed() const;
  // The limits in force. Listen raises the process's soft descriptor limit
  // toward the hard one as far as the caps need; where that is not enough,
  // the caps are lowered to fit.
  const httpLimits& Limits() const;

  // Stops listening, ends the streams, lets running handlers finish (new
  // ones are not started), then closes every connection. Idempotent.
  void Close();

  struct impl;

 private:
  explicit httpServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

}  // namespace tessaro::webui
