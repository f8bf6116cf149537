#include "relay/udp_socket.h"

#include <cstring>

#include "base/strings.h"
#include "network/send_wait.h"
#include "network/udp.h"

namespace tessaro::relay {

namespace {

base::Error socketError(const char* op, int err) {
  return base::Errorf("{}: {}", op, network::sys::StrError(err));
}

base::Result<relaySocketPtr> wrap(base::Result<network::UDPSocket> sock, bool ipv6, std::string boundHost) {
  if (!sock) return base::Err(sock.error());
  // Read before the socket is moved into the new object, after which sock can no longer be asked.
  uint16_t port = sock->LocalAddr().port;
  return std::make_shared<relaySocket>(std::move(*sock), ipv6, std::move(boundHost), port);
}

}  // namespace

// True for plain IPv4 and for IPv4-mapped IPv6, the form in which a dual-stack socket reports IPv4
// peers.
bool UDPAddr::isIPv4() const {
  if (ss.ss_family == AF_INET) return true;
  if (ss.ss_family != AF_INET6) return false;
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr);
}

// Converts from network to host byte order; an address of neither family gives 0.
uint16_t UDPAddr::port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string UDPAddr::ipString() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family != AF_INET6) return "";
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
    // A mapped address holds its IPv4 part in the last 4 of 16 bytes, from index 12, so both forms
    // of one peer print alike.
    inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  std::string out = buf;
  if (sin6->sin6_scope_id != 0) {
    std::string name = network::sys::InterfaceName(sin6->sin6_scope_id);
    out += '%';
    // The scope keeps link-local addresses on different interfaces apart. Its number stands in
    // when the interface has no name.
    out += !name.empty() ? name : std::to_string(sin6->sin6_scope_id);
  }
  return out;
}

std::string UDPAddr::String() const {
  if (!valid()) return "<nil>";
  std::string ip = ipString();
  // Only IPv6 text contains a colon; the brackets keep the port distinguishable from the address.
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port());
  return ip + ":" + std::to_string(port());
}

// Compares field by field, leaving out padding and the IPv6 flow label. Unlike String, it treats
// an IPv4 address and its mapped IPv6 form as different, because the families differ.
bool UDPAddr::operator==(const UDPAddr& other) const {
  if (ss.ss_family != other.ss.ss_family) return false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.ss);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.ss);
    return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return !valid() && !other.valid();
}

// Accepts numeric addresses only; a host name gives nullopt and must be resolved beforehand.
std::optional<UDPAddr> UDPAddr::FromHostPort(std::string_view hostView, uint16_t port) {
  std::string host(hostView);
  UDPAddr out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
  if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  std::string zone;
  // inet_pton does not accept a zone suffix, so it is cut off here and turned into a scope ID
  // below.
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  out = UDPAddr{};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) != 1) return std::nullopt;
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  if (!zone.empty()) {
    unsigned idx = network::sys::InterfaceIndex(zone);
    if (idx == 0) {
      // An interface name is tried first. A zone of "3" that names no interface is then taken as
      // index 3, while zero, negative or other text rejects the whole address.
      auto numeric = base::ParseInt64(zone);
      if (!numeric || *numeric <= 0) return std::nullopt;
      idx = static_cast<unsigned>(*numeric);
    }
    sin6->sin6_scope_id = idx;
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

UDPAddr UDPAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  UDPAddr out;
  // The size check keeps the copy within the storage; a missing or oversized sockaddr yields a
  // default address.
  if (sa == nullptr || len <= 0 || static_cast<size_t>(len) > sizeof(out.ss)) return out;
  std::memcpy(&out.ss, sa, len);
  out.len = len;
  return out;
}

// The descriptor is taken from conn, not from the moved parameter, so conn must stay declared
// before fd_ in the class.
relaySocket::relaySocket(network::UDPSocket sock, bool ipv6, std::string host, uint16_t port)
    : isIPv6(ipv6), boundHost(std::move(host)), localPort(port), conn(std::move(sock)), fd_(conn.Fd()) {}

bool relaySocket::send(base::ByteView wire, const UDPAddr& to) {
  if (fd_ < 0 || !to.valid() || isClosed()) return false;
  long n = network::SendToWaiting(fd_, wire.data(), wire.size(), to.sa(), to.len);
  if (n < 0) droppedSends_.fetch_add(1, std::memory_order_relaxed);
  return n >= 0;
}

bool relaySocket::sendWithTTL(base::ByteView wire, const UDPAddr& to, int ttl) {
  // An IPv6 socket or a TTL outside 1 to 255 falls back to an ordinary send.
  if (isIPv6 || ttl < 1 || ttl > 255 || fd_ < 0 || isClosed()) return send(wire, to);
  // Held from the change to the restore; otherwise a second caller could read the temporary TTL as
  // the previous one and leave it in place.
  std::lock_guard<std::mutex> lock(optMu);
  auto [previous, set] = network::SetIPv4TTL(fd_, ttl);
  bool ok = send(wire, to);
  if (set) network::SetIPv4TTL(fd_, previous);
  return ok;
}

bool relaySocket::sendDontFragment(base::ByteView wire, const UDPAddr& to) {
  if (fd_ < 0 || isClosed()) return false;
  std::lock_guard<std::mutex> lock(optMu);
  // Without the flag nothing is sent, whereas sendWithTTL still sends when its option cannot be
  // set.
  if (!network::SetDontFragment(fd_, isIPv6, true)) return false;
  bool ok = send(wire, to);
  network::SetDontFragment(fd_, isIPv6, false);
  return ok;
}

base::Status relaySocket::closeOnce() {
  bool expected = false;
  // Only the first caller gets past the exchange; later or concurrent calls return Ok without a
  // second shutdown.
  if (!closed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return base::Ok();
  // Shutting down (rather than closing) wakes every poller at once; the
  // descriptor itself goes with the last holder of the socket.
  if (int err = network::sys::ShutdownSocket(fd_); err != 0) return base::Err(socketError("close", err));
  return base::Ok();
}

base::Result<relaySocketPtr> listenUDP4(std::string_view address) {
  return wrap(network::ListenUDP4(*base::Context::Background(), address), false, "");
}

base::Result<relaySocketPtr> listenUDP6(std::string_view address, std::string_view boundHost) {
  return wrap(network::ListenUDP6Only(*base::Context::Background(), address), true, std::string(boundHost));
}

bool isFatalSocketErrno(int err) { return network::sys::SocketUnusable(err); }

}  // namespace tessaro::relay
