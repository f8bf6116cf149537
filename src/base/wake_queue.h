// WakeQueue is a queue of capacity one holding a wake-up token: Signal() never
// blocks and coalesces, Take() consumes the token. Its Fd() is pollable
// (readable while a token waits). OneSlot<T> is the same for a single value.
// Both are thread-safe. A queue whose descriptor could not be created (the
// process is out of descriptors) says so through InitStatus(); its owner must
// give up what it was building rather than wait on it.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/wake_fd.h"

namespace tessaro::base {

class WakeQueue {
 public:
  WakeQueue();
  ~WakeQueue();
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  // Leaves a token; a token already waiting absorbs this one.
  void Signal();
  // Consumes the token if one waits.
  bool TryTake();
  // Waits for a token, the context's end or the time-out (negative: none).
  // True when a token was taken.
  bool Take(const Context& ctx, Duration timeout = Duration(-1));
  int Fd() const { return fd_; }
  // Ok, or the error met creating the descriptor.
  Status InitStatus() const;

 private:
  int fd_;
  int createErrno_ = 0;
};

template <typename T>
class OneSlot {
 public:
  // Stores the value unless one is already waiting; returns whether it was kept.
  bool Offer(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    wake_.Signal();
    return true;
  }
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    if (out) wake_.TryTake();
    return out;
  }
  std::optional<T> Receive(const Context& ctx, Duration timeout = Duration(-1)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto v = TryReceive()) return v;
      Duration left = timeout < Duration::zero() ? timeout : deadline - Clock::now();
      if (timeout >= Duration::zero() && left <= Duration::zero()) return std::nullopt;
      auto r = ctx.PollFd(wake_.Fd(), kPollIn, left);
      if (!r.has_value() || *r == 0) return TryReceive();
    }
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  WakeQueue wake_;
};

}  // namespace tessaro::base
