#include "network/send_wait.h"

#include <thread>

#include "base/wake_fd.h"

namespace tessaro::network {

long SendWaiting(const SendWaitCalls& calls, std::chrono::nanoseconds budget) {
  const auto deadline = calls.now() + budget;
  for (;;) {
    long n = calls.send();
    if (n >= 0) return n;
    int err = calls.lastError();
    if (sys::Interrupted(err)) continue;
    if (!sys::WouldBlock(err)) return n;
    auto left = deadline - calls.now();
    if (left <= std::chrono::nanoseconds::zero()) return n;
    calls.waitWritable(left);
  }
}

long SendToWaiting(int fd, const void* data, size_t size, const sockaddr* to, socklen_t len,
                   std::chrono::nanoseconds budget) {
  SendWaitCalls calls;
  calls.send = [&] { return sys::SendTo(fd, data, size, to, len); };
  calls.lastError = [] { return sys::LastError(); };
  calls.waitWritable = [fd](std::chrono::nanoseconds left) {
    base::sys::PollEntry entry{fd, base::kPollOut, 0};
    std::string error;
    // A socket that polls writable at once yet refused (Wine, with another
    // thread's send under way) lets that thread finish first.
    if (base::sys::PollFdsFor(&entry, 1, left, &error) != 0) std::this_thread::yield();
  };
  calls.now = [] { return std::chrono::steady_clock::now(); };
  return SendWaiting(calls, budget);
}

}  // namespace tessaro::network
