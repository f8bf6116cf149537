// UDP sockets for the relay and the LAN tools: ListenUDP4/ListenUDP6Only open
// a socket prepared the way a relay needs (address reuse, IPv6-only, large
// buffers), UDPSocket owns it (RAII) and converts between sockaddr and UDPAddr,
// and the per-packet options (TTL, don't-fragment) and broadcast work on any
// socket handle. Reads wait on the socket and a base::Context together, so a
// stop is seen at once.
//
// Thread safety: SendTo and RecvFrom may run concurrently from different
// threads. Per-packet options change state that a concurrent send would see;
// callers serialise option-set / send / option-restore with their own lock.
// Shutdown may be called from any thread to wake readers; Close must not race
// with other calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "network/address.h"
#include "network/socket_sys.h"

namespace tessaro::network {

extern const base::Error ErrTimeout;  // "i/o timeout"
extern const base::Error ErrClosed;   // "use of closed network connection"

struct UDPAddr {
  IP ip;
  uint16_t port = 0;
  uint32_t zone = 0;  // IPv6 scope id (interface index), 0 when none

  // "1.2.3.4:5" or "[2001:db8::1]:5"; the form used in "%s:%d" texts for IPv4.
  std::string String() const { return JoinHostPort(ip.String(), port); }
  bool operator==(const UDPAddr& o) const { return ip == o.ip && port == o.port && zone == o.zone; }

  // Numeric "host:port" ("[v6%zone]:port" for IPv6); an empty host is unspecified.
  static std::optional<UDPAddr> Parse(std::string_view address);
  // Fills a sockaddr of the given family (AF_INET needs an IPv4 address).
  std::optional<socklen_t> ToSockaddr(int family, sockaddr_storage& out) const;
  static std::optional<UDPAddr> FromSockaddr(const sockaddr* sa, socklen_t len);
};

struct Datagram {
  size_t size = 0;
  UDPAddr from;
};

class UDPSocket {
 public:
  UDPSocket() = default;
  UDPSocket(int fd, int family, UDPAddr local) : fd_(fd), family_(family), local_(local) {}
  ~UDPSocket() { Close(); }
  UDPSocket(UDPSocket&& o) noexcept { *this = std::move(o); }
  UDPSocket& operator=(UDPSocket&& o) noexcept;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  bool IsIPv6() const { return family_ == AF_INET6; }
  // The bound address (the port the system chose when 0 was asked for).
  const UDPAddr& LocalAddr() const { return local_; }

  base::Result<size_t> SendTo(base::ByteView data, const UDPAddr& to) const;
  // Waits up to `timeout` (negative: no limit) for one datagram. Errors:
  // ErrTimeout, the context's error, ErrClosed after Shutdown, or the system's.
  base::Result<Datagram> RecvFrom(const base::Context& ctx, std::span<uint8_t> buf,
                                  base::Duration timeout = base::Duration(-1)) const;
  // Wakes blocked readers and makes further reads fail with ErrClosed.
  void Shutdown() const;
  // Closes the handle; idempotent.
  void Close();

 private:
  int fd_ = -1;
  int family_ = 0;
  UDPAddr local_;
};

base::Result<UDPSocket> ListenUDP4(const base::Context& ctx, std::string_view address);
base::Result<UDPSocket> ListenUDP6Only(const base::Context& ctx, std::string_view address);

// Applies the relay's socket preparation to a raw handle before bind; each
// option is best effort.
void configureRawUDPSocket(int fd, bool ipv6);

// Returns the previous TTL (64 when unreadable) and whether the new TTL is
// set. Only 1..255 is accepted; a bad TTL or handle gives {0, false}.
std::pair<int, bool> SetIPv4TTL(int fd, int ttl);
inline std::pair<int, bool> SetIPv4TTL(const UDPSocket& s, int ttl) { return SetIPv4TTL(s.Fd(), ttl); }
// IPv6: IPV6_DONTFRAG. IPv4: path-MTU discovery "do" (DF set, never
// fragmented) when on; the system default ("want") when off.
bool SetDontFragment(int fd, bool isIPv6, bool on);
inline bool SetDontFragment(const UDPSocket& s, bool on) { return SetDontFragment(s.Fd(), s.IsIPv6(), on); }
bool EnableBroadcast(int fd);
inline bool EnableBroadcast(const UDPSocket& s) { return EnableBroadcast(s.Fd()); }

}  // namespace tessaro::network
