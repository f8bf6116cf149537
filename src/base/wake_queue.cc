/*
 * Builds the token queue on a wake descriptor: Take tries to drain it first and polls only when it
 * was empty.
 */
#include "base/wake_queue.h"

#include "base/wake_fd.h"

namespace tessaro::base {

// In the body: createErrno_ is initialised after fd_.
WakeQueue::WakeQueue() { fd_ = sys::NewWakeFd(&createErrno_); }
WakeQueue::~WakeQueue() { sys::CloseWakeFd(fd_); }

Status WakeQueue::InitStatus() const {
  if (fd_ >= 0) return Ok();
  return base::Err(Error(sys::WakeFdErrorText(createErrno_)));
}

void WakeQueue::Signal() { sys::SignalWakeFd(fd_); }

bool WakeQueue::TryTake() { return sys::DrainWakeFd(fd_); }

bool WakeQueue::Take(const Context& ctx, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (TryTake()) return true;
    // Recomputed each round, so losing a token to another taker does not restart the timeout.
    Duration left = timeout < Duration::zero() ? timeout : deadline - Clock::now();
    if (timeout >= Duration::zero() && left <= Duration::zero()) return false;
    auto r = ctx.PollFd(fd_, kPollIn, left);
    if (!r.has_value()) return false;
    // A token may arrive just as the poll times out.
    if (*r == 0) return TryTake();
  }
}

}  // namespace tessaro::base
