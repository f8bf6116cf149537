/*
 * Gives callers a pollable wake-up descriptor on Windows, where WSAPoll accepts only sockets.
 * NewWakeFd makes the socket, SignalWakeFd makes it readable, and DrainWakeFd empties it so that a
 * later poll waits again. PollFds does the waiting; PollFdsFor converts a nanosecond timeout and
 * calls it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "base/wake_fd.h"

// A wake descriptor is a UDP socket bound to a loopback port and connected to
// itself: a signal is one datagram, a drain reads every queued datagram.
// The datagrams never leave the machine's loopback interface.

namespace tessaro::base::sys {

// PollFds copies event masks to and from WSAPOLLFD unconverted, which works only while these bits
// match.
static_assert(kPollIn == (POLLRDNORM | POLLRDBAND) && kPollOut == POLLWRNORM);

namespace {

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

int NewWakeFd(int* err) {
  StartWinsock();
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    *err = WSAGetLastError();
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  u_long nonBlocking = 1;
  // Order matters: bind picks a free port for port 0, getsockname writes it into addr, and connect
  // then targets the socket's own address.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return -1;
  }
  // Handles of a 64-bit process fit in 32 bits.
  return static_cast<int>(s);
}

std::string WakeFdErrorText(int err) { return "wake socket: Winsock error " + std::to_string(err); }

void CloseWakeFd(int fd) {
  if (fd >= 0) closesocket(static_cast<SOCKET>(fd));
}

void SignalWakeFd(int fd) {
  char one = 1;
  send(static_cast<SOCKET>(fd), &one, 1, 0);
}

bool DrainWakeFd(int fd) {
  // The loop ends only when recv fails, so it relies on the non-blocking mode set in NewWakeFd
  // once the socket is empty.
  bool any = false;
  char buf[16];
  while (recv(static_cast<SOCKET>(fd), buf, sizeof buf, 0) >= 0) any = true;
  return any;
}

int PollFds(PollEntry* entries, int count, int ms, std::string* error) {
  WSAPOLLFD fds[4];
  if (count > 4) count = 4;
  for (int i = 0; i < count; ++i) fds[i] = {static_cast<SOCKET>(entries[i].fd), entries[i].events, 0};
  int n = WSAPoll(fds, static_cast<ULONG>(count), ms < 0 ? -1 : ms);
  if (n == SOCKET_ERROR) {
    *error = "WSAPoll failed with error " + std::to_string(WSAGetLastError());
    return -1;
  }
  for (int i = 0; i < count; ++i) entries[i].revents = fds[i].revents;
  return n;
}

int PollFdsFor(PollEntry* entries, int count, std::chrono::nanoseconds timeout, std::string* error) {
  if (timeout.count() < 0) return PollFds(entries, count, -1, error);
  // Rounds up so a short wait does not become a zero-timeout poll: 1 ns gives 1 ms, while 0 stays
  // 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return PollFds(entries, count, static_cast<int>(std::min<long long>(ms, 0x7fffffff)), error);
}

}  // namespace tessaro::base::sys
