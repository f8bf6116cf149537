#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "network/socket_sys.h"

namespace tessaro::network::sys {

void StartSockets() {}

int NewDatagramSocket(int family) { return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

void ShutdownSocket(int fd) {
  // On an unconnected UDP socket this reports ENOTCONN but still marks the
  // socket shut and wakes every poller with POLLHUP.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

bool WasShut(int) { return false; }

int LastError() { return errno; }

std::string ErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = char(s[0] - 'A' + 'a');
  }
  return s;
}

bool Interrupted(int err) { return err == EINTR; }
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool LateICMPError(int err) { return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH; }
int InvalidArgument() { return EINVAL; }

long SendTo(int fd, const void* data, size_t size, const sockaddr* to, socklen_t len) {
  return sendto(fd, data, size, MSG_NOSIGNAL, to, len);
}

long RecvFrom(int fd, void* buf, size_t size, sockaddr* from, socklen_t* len) {
  return recvfrom(fd, buf, size, MSG_DONTWAIT, from, len);
}

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

std::optional<int> IntOption(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (getsockopt(fd, level, name, &v, &len) != 0) return std::nullopt;
  return v;
}

bool SetDontFragmentOption(int fd, bool isIPv6, bool on) {
  if (isIPv6) return SetIntOption(fd, IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0);
  return SetIntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT);
}

bool SetMulticastInterface4(int fd, unsigned ifindex) {
  ip_mreqn mreq{};
  mreq.imr_ifindex = int(ifindex);
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq)) == 0;
}

bool SetMulticastInterface6(int fd, unsigned ifindex) {
  return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof(ifindex)) == 0;
}

bool RouteSource(int family, const sockaddr* to, socklen_t len, sockaddr_storage* source,
                 socklen_t* sourceLen) {
  int fd = NewDatagramSocket(family);
  if (fd < 0) return false;
  bool ok = connect(fd, to, len) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(source), sourceLen) == 0;
  CloseSocket(fd);
  return ok;
}

unsigned InterfaceIndex(const std::string& name) { return if_nametoindex(name.c_str()); }

}  // namespace tessaro::network::sys
