// Datagram sends that ride out a full send buffer. A non-blocking socket
// (every datagram socket of the Windows form) refuses a send while its send
// buffer is full (Wine also while another thread sends on the same socket,
// which sys::SendTo's turns prevent within the process); such a datagram is
// not given up at once: the socket is polled for
// writability and the send tried again, until the wait budget is spent.
// Linux's relay sockets block on send and never take the wait. Interrupted
// calls are retried at once. Stateless; as thread-safe as the socket calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "network/socket_sys.h"

namespace tessaro::network {

// Long enough for a burst of a few hundred datagrams to leave a full
// buffer; short enough that a stalled link costs the sending task little.
inline constexpr std::chrono::milliseconds kSendWaitBudget{10};

// One sendto, as sys::SendTo, waiting out a refusal for at most `budget`.
// The bytes sent, or -1 with sys::LastError() set (a WouldBlock error when
// the budget ran out).
long SendToWaiting(int fd, const void* data, size_t size, const sockaddr* to, socklen_t len,
                   std::chrono::nanoseconds budget = kSendWaitBudget);

// The loop behind SendToWaiting, with the system's pieces given: `send`
// makes one attempt (its result, -1 with `lastError` telling why),
// `waitWritable` waits at most the time given for the socket to take more,
// and `now` reads the clock.
struct SendWaitCalls {
  std::function<long()> send;
  std::function<int()> lastError;
  std::function<void(std::chrono::nanoseconds)> waitWritable;
  std::function<std::chrono::steady_clock::time_point()> now;
};
long SendWaiting(const SendWaitCalls& calls, std::chrono::nanoseconds budget);

}  // namespace tessaro::network
