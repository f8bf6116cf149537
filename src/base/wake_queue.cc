#include "base/wake_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tessaro::base {

WakeQueue::WakeQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) createErrno_ = errno;
}
WakeQueue::~WakeQueue() {
  if (fd_ >= 0) close(fd_);
}

Status WakeQueue::InitStatus() const {
  if (fd_ >= 0) return Ok();
  return base::Err(Errorf("eventfd: {}", std::strerror(createErrno_)));
}

void WakeQueue::Signal() {
  uint64_t one = 1;
  ssize_t n = write(fd_, &one, sizeof one);
  (void)n;
}

bool WakeQueue::TryTake() {
  uint64_t count = 0;
  return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

bool WakeQueue::Take(const Context& ctx, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (TryTake()) return true;
    Duration left = timeout < Duration::zero() ? timeout : deadline - Clock::now();
    if (timeout >= Duration::zero() && left <= Duration::zero()) return false;
    auto r = ctx.PollFd(fd_, POLLIN, left);
    if (!r.has_value()) return false;
    if (*r == 0) return TryTake();
  }
}

}  // namespace tessaro::base
