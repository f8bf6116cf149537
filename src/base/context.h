// Context is a node of a cancellation tree, the stop signal every task and
// blocking call watches. Cancelling a context cancels all its descendants.
// Done() is a descriptor that becomes readable (kPollIn) once the context is
// cancelled or its deadline passes, so blocking reads poll it beside their
// own descriptor. All calls are thread-safe; contexts are shared by pointer.
// A context whose descriptor could not be created (the process is out of
// descriptors) reports it through InitStatus(): nothing can wait on it, so
// whoever made it must give up the work it was meant to stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tessaro::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The root: never cancelled.
  static ContextPtr Background();

  int Done() const { return fd_; }
  bool IsDone() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Ok, or the error met creating the descriptor.
  Status InitStatus() const;

  // Blocks until the context is done or `timeout` passes; true when done.
  bool WaitFor(Duration timeout) const;
  void Wait() const;

  // Waits for `fd` to become ready for `events` or the context to end, for at
  // most `timeout` (negative: no limit). Returns the poll revents of `fd`, 0 on
  // time-out, or the context's error.
  Result<short> PollFd(int fd, short events, Duration timeout = Duration(-1)) const;

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Clock::time_point);
  Context();
  void cancel(const Error& reason);
  void attach(const ContextPtr& parent);

  int fd_ = -1;
  int createErrno_ = 0;
  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::vector<std::weak_ptr<Context>> children_;
  std::optional<Clock::time_point> deadline_;
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

}  // namespace tessaro::base
