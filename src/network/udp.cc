#include "network/udp.h"

#include <cstring>

#include "base/strings.h"
#include "base/wake_fd.h"
#include "network/socket_sys.h"

namespace tessaro::network {

const base::Error ErrTimeout = base::Error::Sentinel("i/o timeout");
const base::Error ErrClosed = base::Error::Sentinel("use of closed network connection");

namespace {

// Tried from the largest down until the system accepts one, from 4 MiB to 256 KiB for receiving.
// If all are refused, the system's default stays.
constexpr int kRecvBufferSizes[] = {4 << 20, 2 << 20, 1 << 20, 512 << 10, 256 << 10};
constexpr int kSendBufferSizes[] = {1 << 20, 512 << 10, 256 << 10};
constexpr int kFallbackTTL = 64;

std::string sysError(int err) { return sys::ErrorText(err); }

// Resolves the host part of a listen address for one family: numeric first,
// then the resolver (for names such as localhost).
base::Result<UDPAddr> resolveListenAddress(std::string_view address, int family) {
  const char* net = family == AF_INET ? "udp4" : "udp6";
  auto hp = SplitHostPort(address);
  if (!hp) return base::Err(base::Errorf("listen {} {}: invalid address", net, address));
  std::string host = hp->host;
  UDPAddr out;
  out.port = hp->port;
  std::string zone;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  if (host.empty()) {
    // An empty host means every address of the family, so ":0" binds the wildcard address on a
    // free port.
    out.ip = family == AF_INET ? IP::FromIPv4(0, 0, 0, 0) : IP();
    return out;
  }
  if (auto ip = ParseIP(host)) {
    out.ip = *ip;
  } else {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      return base::Err(base::Errorf("listen {} {}: lookup {}: {}", net, address, host, gai_strerror(rc)));
    }
    auto a = UDPAddr::FromSockaddr(res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (!a) return base::Err(base::Errorf("listen {} {}: no suitable address", net, address));
    out.ip = a->ip;
  }
  if (family == AF_INET && !out.ip.Is4()) {
    return base::Err(base::Errorf("listen {} {}: address {}: non-IPv4 address", net, address, host));
  }
  if (family == AF_INET6 && out.ip.Is4()) {
    return base::Err(base::Errorf("listen {} {}: address {}: non-IPv6 address", net, address, host));
  }
  if (!zone.empty()) {
    // An interface name is tried before a number, the reverse of UDPAddr::Parse. A number must lie
    // in 1..4294967295, since 0 stands for no zone.
    unsigned idx = sys::InterfaceIndex(zone);
    if (idx == 0) {
      auto n = base::ParseInt64(zone);
      if (!n || *n <= 0 || *n > 0xffffffffLL) {
        return base::Err(base::Errorf("listen {} {}: unknown zone {}", net, address, zone));
      }
      idx = unsigned(*n);
    }
    out.zone = idx;
  }
  return out;
}

base::Result<UDPSocket> listenUDP(const base::Context& ctx, std::string_view address, int family) {
  const char* net = family == AF_INET ? "udp4" : "udp6";
  if (auto err = ctx.Err()) return base::Err(base::Wrapf(*err, "listen {} {}: ", net, address));
  auto addr = resolveListenAddress(address, family);
  if (!addr) return base::Err(addr.error());
  int fd = sys::NewDatagramSocket(family);
  if (fd < 0)
    return base::Err(base::Errorf("listen {} {}: socket: {}", net, address, sysError(sys::LastError())));
  // Must precede bind, because IPV6_V6ONLY can no longer be changed afterwards.
  configureRawUDPSocket(fd, family == AF_INET6);
  sockaddr_storage ss{};
  auto len = addr->ToSockaddr(family, ss);
  if (!len || bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
    // Taken before CloseSocket, which may replace the last error. Without len no system call has
    // failed, so the code is supplied here.
    int err = len ? sys::LastError() : sys::InvalidArgument();
    sys::CloseSocket(fd);
    return base::Err(base::Errorf("listen {} {}: bind: {}", net, address, sysError(err)));
  }
  sockaddr_storage me{};
  socklen_t mlen = sizeof(me);
  // Keeps the requested address if getsockname fails; otherwise port 0 becomes the port the system
  // chose.
  UDPAddr local = *addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &mlen) == 0) {
    if (auto a = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&me), mlen)) local = *a;
  }
  return UDPSocket(fd, family, local);
}

}  // namespace

std::optional<UDPAddr> UDPAddr::Parse(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::nullopt;
  UDPAddr out;
  out.port = hp->port;
  std::string host = hp->host;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    auto n = base::ParseInt64(std::string_view(host).substr(pct + 1));
    // A numeric zone is used as it is and anything else is looked up as an interface name, so "%3"
    // means index 3.
    unsigned idx =
        n && *n > 0 && *n <= 0xffffffffLL ? unsigned(*n) : sys::InterfaceIndex(host.substr(pct + 1));
    if (idx == 0) return std::nullopt;
    out.zone = idx;
    host.resize(pct);
  }
  if (host.empty()) return out;
  auto ip = ParseIP(host);
  // A zone belongs to IPv6 scopes, so one on an IPv4 address makes the text invalid.
  if (!ip || (out.zone != 0 && ip->Is4())) return std::nullopt;
  out.ip = *ip;
  return out;
}

std::optional<socklen_t> UDPAddr::ToSockaddr(int family, sockaddr_storage& out) const {
  // Clears sin_zero, flow info and padding, so no stale bytes reach the system.
  std::memset(&out, 0, sizeof(out));
  if (family == AF_INET) {
    auto v4 = ip.To4();
    if (!v4) return std::nullopt;
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, v4->data(), 4);
    return socklen_t(sizeof(sockaddr_in));
  }
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_scope_id = zone;
    std::memcpy(&sa->sin6_addr, ip.Bytes16().data(), 16);
    return socklen_t(sizeof(sockaddr_in6));
  }
  return std::nullopt;
}

std::optional<UDPAddr> UDPAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  UDPAddr out;
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    // Copied into a local of the right type rather than read through a cast pointer, so sa needs
    // no special alignment.
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof(in));
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    out.ip = IP::FromIPv4(b);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 in;
    std::memcpy(&in, sa, sizeof(in));
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in.sin6_addr, 16);
    out.ip = IP::FromBytes16(b);
    out.port = ntohs(in.sin6_port);
    out.zone = in.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

UDPSocket& UDPSocket::operator=(UDPSocket&& o) noexcept {
  if (this != &o) {
    // The old handle is closed first, and o is left at -1 so that its destructor does not close
    // the handle now owned here. The move constructor comes this way too, with fd_ still -1.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    family_ = o.family_;
    local_ = o.local_;
  }
  return *this;
}

base::Result<size_t> UDPSocket::SendTo(base::ByteView data, const UDPAddr& to) const {
  if (fd_ < 0) return base::Err(ErrClosed);
  sockaddr_storage ss{};
  auto len = to.ToSockaddr(family_, ss);
  if (!len) return base::Err(base::Errorf("write udp {}: address family mismatch", to.String()));
  for (;;) {
    long n = sys::SendTo(fd_, data.data(), data.size(), reinterpret_cast<sockaddr*>(&ss), *len);
    if (n >= 0) return size_t(n);
    int err = sys::LastError();
    // Only an interrupted call is repeated. A full send buffer is reported as an error rather than
    // waited for.
    if (sys::Interrupted(err)) continue;
    return base::Err(base::Errorf("write udp {}: {}", to.String(), sysError(err)));
  }
}

base::Result<Datagram> UDPSocket::RecvFrom(const base::Context& ctx, std::span<uint8_t> buf,
                                           base::Duration timeout) const {
  if (fd_ < 0) return base::Err(ErrClosed);
  // Fixed once, so retries after an interruption or a false wake-up do not lengthen the wait. With
  // a negative timeout it is never consulted.
  auto deadline = base::Clock::now() + timeout;
  for (;;) {
    if (sys::WasShut(fd_)) return base::Err(ErrClosed);
    base::Duration left = timeout;
    if (timeout >= base::Duration::zero()) {
      left = deadline - base::Clock::now();
      // Clamped because a negative value passed on would mean no limit.
      if (left < base::Duration::zero()) left = base::Duration::zero();
    }
    auto r = ctx.PollFd(fd_, base::kPollIn, left);
    if (!r) return base::Err(r.error());
    if (*r == 0) {
      if (timeout >= base::Duration::zero() && base::Clock::now() >= deadline) return base::Err(ErrTimeout);
      continue;
    }
    // The mark is checked again before reading: the datagram that ShutdownSocket sends makes the
    // socket readable and would otherwise be returned as an empty message. As it stays unread, it
    // wakes other readers too.
    if ((*r & (POLLHUP | POLLNVAL)) || sys::WasShut(fd_)) return base::Err(ErrClosed);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    long n = sys::RecvFrom(fd_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      int err = sys::LastError();
      // Readable does not guarantee data: another thread may have taken the datagram between the
      // poll and this read.
      if (sys::WouldBlock(err) || sys::Interrupted(err)) continue;
      // A late ICMP error for an earlier send must not end a read loop.
      if (sys::LateICMPError(err)) continue;
      return base::Err(base::Errorf("read udp {}: {}", local_.String(), sysError(err)));
    }
    Datagram d;
    d.size = size_t(n);
    if (auto from = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)) d.from = *from;
    return d;
  }
}

void UDPSocket::Shutdown() const { sys::ShutdownSocket(fd_); }

void UDPSocket::Close() {
  // exchange stores -1 before the close, so a second Close or the destructor finds nothing to do.
  if (fd_ >= 0) sys::CloseSocket(std::exchange(fd_, -1));
}

void configureRawUDPSocket(int fd, bool ipv6) {
  // No SO_REUSEADDR: on Linux it lets a second process bind the very same
  // address and port without an error and take part of the traffic. The
  // relay's sockets never share a port within one process either: one IPv4
  // wildcard socket and IPv6-only sockets on distinct addresses. Windows
  // hands a port to a later SO_REUSEADDR socket unless it is claimed.
  sys::ClaimPortExclusively(fd);
  if (ipv6) sys::SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  for (int size : kRecvBufferSizes) {
    if (sys::SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, size)) break;
  }
  for (int size : kSendBufferSizes) {
    if (sys::SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, size)) break;
  }
}

base::Result<UDPSocket> ListenUDP4(const base::Context& ctx, std::string_view address) {
  return listenUDP(ctx, address, AF_INET);
}

base::Result<UDPSocket> ListenUDP6Only(const base::Context& ctx, std::string_view address) {
  return listenUDP(ctx, address, AF_INET6);
}

std::pair<int, bool> SetIPv4TTL(int fd, int ttl) {
  if (fd < 0 || ttl < 1 || ttl > 255) return {0, false};
  // Read before the change, so that the caller can put it back; it is returned even when setting
  // the new value fails.
  int prev = sys::IntOption(fd, IPPROTO_IP, IP_TTL).value_or(0);
  if (prev <= 0) prev = kFallbackTTL;
  bool ok = sys::SetIntOption(fd, IPPROTO_IP, IP_TTL, ttl);
  return {prev, ok};
}

bool SetDontFragment(int fd, bool isIPv6, bool on) {
  if (fd < 0) return false;
  return sys::SetDontFragmentOption(fd, isIPv6, on);
}

bool EnableBroadcast(int fd) {
  if (fd < 0) return false;
  // Without this option the system refuses sends to a broadcast address.
  return sys::SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1);
}

}  // namespace tessaro::network
