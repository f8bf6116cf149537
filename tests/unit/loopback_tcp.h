// Loopback TCP for the tests that play a LAN host or a browser: listening,
// accepting, connecting, waiting and moving bytes through the network
// layer's system calls, so the same test runs on Linux and Windows. Every
// socket here is non-blocking; the reads and writes wait by polling. Test
// code only; each call works on the handle given.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/wake_fd.h"
#include "network/socket_sys.h"

namespace tessaro::loopback {

// Waits up to `ms` milliseconds for the socket to have something to read
// (or its end).
inline bool WaitReadable(int fd, int ms) {
  base::sys::PollEntry e{fd, base::kPollIn, 0};
  std::string err;
  return base::sys::PollFds(&e, 1, ms, &err) > 0;
}

inline bool WaitWritable(int fd, int ms) {
  base::sys::PollEntry e{fd, base::kPollOut, 0};
  std::string err;
  return base::sys::PollFds(&e, 1, ms, &err) > 0;
}

// A socket listening on 127.0.0.1 with a port of the system's choice, -1
// when it cannot be made. `receiveBuffer` (when not 0) is the buffer size
// accepted connections start with.
inline int ListenLoopbackTCP(int backlog, uint16_t* port, int receiveBuffer = 0) {
  int fd = network::sys::NewStreamSocket(AF_INET);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) network::sys::SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (!network::sys::BindAndListen(fd, reinterpret_cast<sockaddr*>(&a), sizeof a, backlog) ||
      !network::sys::LocalAddress(fd, &bound, &len)) {
    network::sys::CloseSocket(fd);
    return -1;
  }
  *port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

// The next connection of a listening socket, waiting up to `ms` for it.
inline int AcceptTCP(int listenFd, int ms) {
  if (!WaitReadable(listenFd, ms)) return -1;
  return network::sys::AcceptStream(listenFd);
}

// A connection to 127.0.0.1:port, from `source` when given (any loopback
// address), made within `ms`; -1 when it fails.
inline int ConnectLoopbackTCP(uint16_t port, const char* source = nullptr, int ms = 5000) {
  int fd = network::sys::NewStreamSocket(AF_INET);
  if (fd < 0) return -1;
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    network::sys::BindSocket(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = network::sys::StartConnect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (err != 0 &&
      (!network::sys::ConnectPending(err) || !WaitWritable(fd, ms) || network::sys::PendingError(fd) != 0)) {
    network::sys::CloseSocket(fd);
    return -1;
  }
  return fd;
}

// What one read takes once something waits (up to `ms`): the byte count, 0
// at the peer's end, -1 on an error or when nothing came.
inline long ReadSome(int fd, void* buf, size_t size, int ms) {
  for (;;) {
    if (!WaitReadable(fd, ms)) return -1;
    long n = network::sys::StreamRecv(fd, buf, size);
    if (n < 0 && network::sys::WouldBlock(network::sys::LastError())) continue;
    return n;
  }
}

// Writes everything, waiting for room up to `ms` each time.
inline bool WriteAll(int fd, const void* data, size_t size, int ms = 5000) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = network::sys::StreamSend(fd, p, size);
    if (n < 0 && network::sys::WouldBlock(network::sys::LastError())) {
      if (!WaitWritable(fd, ms)) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline void CloseTCP(int fd) { network::sys::CloseSocket(fd); }

}  // namespace tessaro::loopback
