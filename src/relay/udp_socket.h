// UDP addresses and the relay's bound sockets. UDPAddr is a plain copyable
// socket address; relaySocket owns one bound, non-blocking datagram socket and
// its send variants. A relaySocket is shared by pointer between its read task,
// the sessions that answer through it and the tasks that send on it; its
// descriptor is released when the last holder lets go, so a concurrent send
// never reaches a recycled descriptor. All relaySocket calls are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "network/socket_sys.h"
#include "network/udp.h"

namespace tessaro::relay {

struct UDPAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  bool valid() const { return len > 0 && (ss.ss_family == AF_INET || ss.ss_family == AF_INET6); }
  // IPv4, or IPv6 carrying an IPv4-mapped address.
  bool isIPv4() const;
  uint16_t port() const;
  // The address alone: dotted IPv4, IPv6 text (with "%zone" when scoped);
  // IPv4-mapped addresses print in their dotted form.
  std::string ipString() const;
  // host:port, IPv6 hosts in square brackets.
  std::string String() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }

  // Address, port and zone all equal.
  bool operator==(const UDPAddr& other) const;

  // Parses a numeric IPv4 or IPv6 host (no names are resolved).
  static std::optional<UDPAddr> FromHostPort(std::string_view host, uint16_t port);
  static UDPAddr FromSockaddr(const sockaddr* sa, socklen_t len);
};

class relaySocket {
 public:
  // Takes ownership of a bound datagram socket.
  relaySocket(network::UDPSocket conn, bool isIPv6, std::string boundHost, uint16_t localPort);
  relaySocket(const relaySocket&) = delete;
  relaySocket& operator=(const relaySocket&) = delete;

  // One write; false when the socket is closed, the address unusable or the
  // write reports an error. A full send buffer is waited out for a short
  // while (network/send_wait.h) before the datagram is given up.
  bool send(base::ByteView wire, const UDPAddr& to);
  // Datagrams the system refused on an open socket, since construction.
  uint64_t droppedSends() const { return droppedSends_.load(std::memory_order_relaxed); }
  // On IPv4 with a TTL in 1..255 the write goes out with that TTL and the old
  // one is restored; otherwise the same as send.
  bool sendWithTTL(base::ByteView wire, const UDPAddr& to, int ttl);
  // One write with don't-fragment on; nothing is sent when the option cannot
  // be switched on.
  bool sendDontFragment(base::ByteView wire, const UDPAddr& to);
  // Marks the socket closed and shuts it down, which wakes a read task that
  // polls it. Only the first call acts.
  base::Status closeOnce();
  bool isClosed() const { return closed.load(std::memory_order_acquire); }

  int fd() const { return fd_; }

  const bool isIPv6;
  const std::string boundHost;
  const uint16_t localPort;

 private:
  network::UDPSocket conn;
  int fd_;
  std::mutex optMu;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> droppedSends_{0};
};

using relaySocketPtr = std::shared_ptr<relaySocket>;

// Binds a UDP socket. `address` is "host:port", "[v6]:port" or ":port" (all
// IPv4 addresses for listenUDP4). The socket is prepared for the relay (address
// reuse, large buffers, IPv6-only for listenUDP6); reads never block.
base::Result<relaySocketPtr> listenUDP4(std::string_view address);
base::Result<relaySocketPtr> listenUDP6(std::string_view address, std::string_view boundHost);

// Whether a receive or send error (network::sys::LastError()) means the
// socket itself is unusable.
bool isFatalSocketErrno(int err);

}  // namespace tessaro::relay
