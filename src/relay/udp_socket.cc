#include "relay/udp_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace tessaro::relay {

namespace {

constexpr int kReceiveBufferSizes[] = {4 << 20, 2 << 20, 1 << 20, 512 << 10, 256 << 10};
constexpr int kSendBufferSizes[] = {1 << 20, 512 << 10, 256 << 10};
constexpr int kDefaultTTL = 64;

base::Error errnoError(const char* op, int err) { return base::Errorf("{}: {}", op, std::strerror(err)); }

// Splits "host:port", "[host]:port" and ":port".
bool splitHostPort(std::string_view address, std::string& host, uint16_t& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  std::string_view p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto value = base::ParseInt64(p);
  if (!value || *value < 0 || *value > 65535) return false;
  host = std::string(h);
  port = static_cast<uint16_t>(*value);
  return true;
}

void prepareSocket(int fd, bool v6only) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6only) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  for (int size : kReceiveBufferSizes) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) break;
  }
  for (int size : kSendBufferSizes) {
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0) break;
  }
}

base::Result<relaySocketPtr> listenUDP(std::string_view address, bool ipv6, std::string boundHost) {
  std::string host;
  uint16_t port = 0;
  if (!splitHostPort(address, host, port)) {
    return base::Err(base::Errorf("listen udp {}: invalid address", address));
  }
  UDPAddr local;
  if (host.empty()) {
    if (ipv6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&local.ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      sin6->sin6_addr = in6addr_any;
      local.len = sizeof(sockaddr_in6);
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&local.ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      sin->sin_addr.s_addr = htonl(INADDR_ANY);
      local.len = sizeof(sockaddr_in);
    }
  } else {
    auto parsed = UDPAddr::FromHostPort(host, port);
    if (!parsed || (parsed->ss.ss_family == AF_INET6) != ipv6) {
      return base::Err(base::Errorf("listen udp {}: address of the wrong family", address));
    }
    local = *parsed;
  }
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(errnoError("socket", errno));
  prepareSocket(fd, ipv6);
  if (bind(fd, local.sa(), local.len) != 0) {
    int err = errno;
    close(fd);
    return base::Err(base::Errorf("listen udp {}: bind: {}", address, std::strerror(err)));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  uint16_t boundPort = port;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) {
    boundPort = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&bound), boundLen).port();
  }
  return std::make_shared<relaySocket>(fd, ipv6, std::move(boundHost), boundPort);
}

}  // namespace

bool UDPAddr::isIPv4() const {
  if (ss.ss_family == AF_INET) return true;
  if (ss.ss_family != AF_INET6) return false;
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr);
}

uint16_t UDPAddr::port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string UDPAddr::ipString() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family != AF_INET6) return "";
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
    inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  std::string out = buf;
  if (sin6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {0};
    out += '%';
    out += if_indextoname(sin6->sin6_scope_id, name) ? std::string(name) : std::to_string(sin6->sin6_scope_id);
  }
  return out;
}

std::string UDPAddr::String() const {
  if (!valid()) return "<nil>";
  std::string ip = ipString();
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port());
  return ip + ":" + std::to_string(port());
}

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
    unsigned idx = if_nametoindex(zone.c_str());
    if (idx == 0) {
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
  if (sa == nullptr || len <= 0 || static_cast<size_t>(len) > sizeof(out.ss)) return out;
  std::memcpy(&out.ss, sa, len);
  out.len = len;
  return out;
}

relaySocket::relaySocket(int fd, bool ipv6, std::string host, uint16_t port)
    : isIPv6(ipv6), boundHost(std::move(host)), localPort(port), fd_(fd) {}

relaySocket::~relaySocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool relaySocket::send(base::ByteView wire, const UDPAddr& to) {
  if (fd_ < 0 || !to.valid() || isClosed()) return false;
  ssize_t n;
  do {
    n = ::sendto(fd_, wire.data(), wire.size(), MSG_NOSIGNAL, to.sa(), to.len);
  } while (n < 0 && errno == EINTR);
  return n >= 0;
}

bool relaySocket::sendWithTTL(base::ByteView wire, const UDPAddr& to, int ttl) {
  if (isIPv6 || ttl < 1 || ttl > 255 || fd_ < 0 || isClosed()) return send(wire, to);
  std::lock_guard<std::mutex> lock(optMu);
  int previous = 0;
  socklen_t len = sizeof previous;
  if (getsockopt(fd_, IPPROTO_IP, IP_TTL, &previous, &len) != 0 || previous <= 0) previous = kDefaultTTL;
  bool set = setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
  bool ok = send(wire, to);
  if (set) setsockopt(fd_, IPPROTO_IP, IP_TTL, &previous, sizeof previous);
  return ok;
}

bool relaySocket::sendDontFragment(base::ByteView wire, const UDPAddr& to) {
  if (fd_ < 0 || isClosed()) return false;
  std::lock_guard<std::mutex> lock(optMu);
  int level = isIPv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int opt = isIPv6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  int previous = 0;
  socklen_t len = sizeof previous;
  bool havePrevious = getsockopt(fd_, level, opt, &previous, &len) == 0;
  int on = isIPv6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
  if (setsockopt(fd_, level, opt, &on, sizeof on) != 0) return false;
  if (isIPv6) {
    int one = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_DONTFRAG, &one, sizeof one);
  }
  bool ok = send(wire, to);
  int off = havePrevious ? previous : (isIPv6 ? IPV6_PMTUDISC_WANT : IP_PMTUDISC_WANT);
  setsockopt(fd_, level, opt, &off, sizeof off);
  if (isIPv6) {
    int zero = 0;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_DONTFRAG, &zero, sizeof zero);
  }
  return ok;
}

base::Status relaySocket::closeOnce() {
  bool expected = false;
  if (!closed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return base::Ok();
  // Shutting down (rather than closing) wakes every poller at once; the
  // descriptor itself goes with the last holder of the socket.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return base::Err(errnoError("close", errno));
  return base::Ok();
}

base::Result<relaySocketPtr> listenUDP4(std::string_view address) { return listenUDP(address, false, ""); }

base::Result<relaySocketPtr> listenUDP6(std::string_view address, std::string_view boundHost) {
  return listenUDP(address, true, std::string(boundHost));
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isFatalSocketErrno(int err) {
  switch (err) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case ESHUTDOWN:
    case EADDRNOTAVAIL:
    case ENXIO:
    case ENODEV:
      return true;
    default:
      return false;
  }
}

}  // namespace tessaro::relay
