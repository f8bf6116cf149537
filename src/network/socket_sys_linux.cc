#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "network/socket_sys.h"

namespace tessaro::network::sys {

void StartSockets() {}

// Close-on-exec is set in the same call, so a child started by another thread cannot inherit the
// socket in between. The socket itself is blocking.
int NewDatagramSocket(int family) { return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

int ShutdownSocket(int fd) {
  // On an unconnected UDP socket this reports ENOTCONN but still marks the
  // socket shut and wakes every poller with POLLHUP.
  if (fd < 0) return EBADF;
  if (shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return errno;
  return 0;
}

bool WasShut(int) { return false; }

int LastError() { return errno; }

// Lowers the first letter unless the second is a capital too: "Connection refused" becomes
// "connection refused", while a text that starts with an abbreviation stays as it is.
std::string ErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = char(s[0] - 'A' + 'a');
  }
  return s;
}

std::string StrError(int err) { return std::strerror(err); }

bool Interrupted(int err) { return err == EINTR; }
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool LateICMPError(int err) { return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH; }
int InvalidArgument() { return EINVAL; }
bool ConnectionRefused(int err) { return err == ECONNREFUSED; }
bool HostUnreachable(int err) { return err == EHOSTDOWN || err == EHOSTUNREACH || err == ENETUNREACH; }

bool SocketUnusable(int err) {
  switch (err) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case ESHUTDOWN:
    case EADDRNOTAVAIL:
    case ENXIO:
    case ENODEV:
      return true;
    // Other errors, such as EMSGSIZE for a datagram that is too large, leave the socket usable.
    default:
      return false;
  }
}

long SendTo(int fd, const void* data, size_t size, const sockaddr* to, socklen_t len) {
  // Unlike StreamSend this has no MSG_DONTWAIT, so it may wait for buffer space on a blocking
  // socket.
  return sendto(fd, data, size, MSG_NOSIGNAL, to, len);
}

long RecvFrom(int fd, void* buf, size_t size, sockaddr* from, socklen_t* len) {
  // MSG_DONTWAIT covers this one read, as the socket is blocking; with nothing queued it gives -1
  // and EAGAIN. The caller must set *len to the address buffer's size before each call.
  return recvfrom(fd, buf, size, MSG_DONTWAIT, from, len);
}

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

void ClaimPortExclusively(int) {}

std::optional<int> IntOption(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (getsockopt(fd, level, name, &v, &len) != 0) return std::nullopt;
  return v;
}

bool SetDontFragmentOption(int fd, bool isIPv6, bool on) {
  if (isIPv6) return SetIntOption(fd, IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0);
  // With "do" a datagram above the path MTU fails with EMSGSIZE; with "want" the kernel may
  // fragment it.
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
  // The connect has to come first, as it makes the kernel choose the source address that
  // getsockname reads. *sourceLen must hold the buffer's size on entry.
  bool ok = connect(fd, to, len) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(source), sourceLen) == 0;
  CloseSocket(fd);
  return ok;
}

unsigned InterfaceIndex(const std::string& name) { return if_nametoindex(name.c_str()); }

std::string InterfaceName(unsigned index) {
  char name[IF_NAMESIZE] = {0};
  return if_indextoname(index, name) ? std::string(name) : std::string();
}

int NewStreamSocket(int family) { return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

bool BindSocket(int fd, const sockaddr* addr, socklen_t len) { return bind(fd, addr, len) == 0; }

bool BindAndListen(int fd, const sockaddr* addr, socklen_t len, int backlog) {
  // Has to come before bind, which is where the option takes effect.
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  return bind(fd, addr, len) == 0 && listen(fd, backlog) == 0;
}

bool LocalAddress(int fd, sockaddr_storage* addr, socklen_t* len) {
  return getsockname(fd, reinterpret_cast<sockaddr*>(addr), len) == 0;
}

// Both flags are given here because on Linux an accepted socket does not take them over from the
// listener.
int AcceptStream(int fd) { return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

// On a non-blocking socket EINPROGRESS is the usual answer, which ConnectPending tells from a real
// failure.
int StartConnect(int fd, const sockaddr* to, socklen_t len) { return connect(fd, to, len) == 0 ? 0 : errno; }

bool ConnectPending(int err) { return err == EINPROGRESS; }

// Reading SO_ERROR also clears it, so the first answer must be kept; asking again gives 0.
int PendingError(int fd) { return IntOption(fd, SOL_SOCKET, SO_ERROR).value_or(0); }

bool PrepareConnectedStream(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // Clears just the one flag and keeps the others. A failed F_GETFL gives -1, which must not be
  // written back as flags.
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// 0 means the peer has ended its side. After PrepareConnectedStream this blocks when no data is
// there, hence the poll before it.
long StreamRecv(int fd, void* buf, size_t size) { return recv(fd, buf, size, 0); }

long StreamSend(int fd, const void* data, size_t size) {
  // MSG_DONTWAIT is needed as PrepareConnectedStream made the socket blocking. The count may be
  // less than size, and the caller has to send the rest.
  return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ShutdownStream(int fd, bool readOnly) {
  // The descriptor stays open; CloseSocket is still needed.
  if (fd >= 0) shutdown(fd, readOnly ? SHUT_RD : SHUT_RDWR);
}

// Holds for the whole process, so it also covers writes made without MSG_NOSIGNAL.
void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tessaro::network::sys
