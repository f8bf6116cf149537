/*
 * Cancellation runs down a tree: a context records its first error, signals its descriptor and
 * then cancels its children. Parents hold children weakly, so a context lives only as long as its
 * users keep it. Deadlines sit in one time-ordered map served by a single detached thread, which
 * cancels through the same path as a caller's cancel function. Blocking waits go through PollFd,
 * which polls the context's descriptor beside the caller's.
 */
#include "base/context.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "base/wake_fd.h"

namespace tessaro::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {

// One timer thread serves every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, because the detached thread uses the mutex and map until the process exits.
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context> ctx, std::function<void()> fire) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.emplace(when, Entry{std::move(ctx), std::move(fire)});
    // The new entry may be due before the one the thread is sleeping towards, so it must wake and
    // look again.
    cv_.notify_one();
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void()> fire;
  };
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      Entry e = std::move(first->second);
      entries_.erase(first);
      // Fires unlocked: cancelling takes context locks and walks children, and Add must not wait
      // for that.
      lock.unlock();
      if (auto ctx = e.ctx.lock()) e.fire();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> entries_;
};

}  // namespace

Context::Context() { fd_ = sys::NewWakeFd(&createErrno_); }

Status Context::InitStatus() const {
  if (fd_ >= 0) return Ok();
  return base::Err(Error(sys::WakeFdErrorText(createErrno_)));
}

Context::~Context() { sys::CloseWakeFd(fd_); }

ContextPtr Context::Background() {
  static ContextPtr root(new Context());
  return root;
}

bool Context::IsDone() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void Context::cancel(const Error& reason) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first reason stands; later cancels do nothing.
    if (err_) return;
    err_ = reason;
    children.swap(children_);
    // Signalled after err_ is set and under the same lock, so a woken PollFd finds the reason.
    sys::SignalWakeFd(fd_);
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->cancel(reason);
  }
}

void Context::attach(const ContextPtr& parent) {
  std::optional<Error> parentErr;
  {
    // Checking the error and joining the list under one lock leaves no gap: either the parent's
    // cancel finds this child, or the child sees the error and cancels itself below, after the
    // lock is released.
    std::lock_guard<std::mutex> lock(parent->mu_);
    parentErr = parent->err_;
    if (!parentErr) {
      // Drop references to children that are gone, so a long-lived parent
      // does not grow without bound.
      auto& kids = parent->children_;
      if (kids.size() >= 64) {
        std::erase_if(kids, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      }
      kids.push_back(weak_from_this());
    }
  }
  if (parentErr) cancel(*parentErr);
}

bool Context::WaitFor(Duration timeout) const {
  auto r = PollFd(-1, 0, timeout);
  return !r.has_value();
}

void Context::Wait() const { (void)PollFd(-1, 0); }

Result<short> Context::PollFd(int fd, short events, Duration timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    sys::PollEntry fds[2] = {{fd_, kPollIn, 0}, {fd, events, 0}};
    int ms = -1;
    if (timeout >= Duration::zero()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      // Rounds up to whole milliseconds: 300 us becomes 1, where cutting to 0 would spin until the
      // deadline.
      ms = left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
    }
    std::string error;
    int n = sys::PollFds(fds, fd >= 0 ? 2 : 1, ms, &error);
    if (n < 0) return base::Err(Errorf("poll: {}", error));
    // Checked before the caller's descriptor, so cancellation wins when both are ready.
    if (fds[0].revents) {
      std::lock_guard<std::mutex> lock(mu_);
      return base::Err(err_.value_or(ErrCanceled));
    }
    if (fd >= 0 && fds[1].revents) return fds[1].revents;
    if (n == 0 && timeout >= Duration::zero() && Clock::now() >= deadline) return short{0};
  }
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context());
  ctx->deadline_ = parent->deadline_;
  ctx->attach(parent);
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr ctx(new Context());
  // A child cannot outlast its parent: with the parent due in 2 s, asking for 5 s records 2 s.
  ctx->deadline_ = parent->deadline_ && *parent->deadline_ < deadline ? *parent->deadline_ : deadline;
  ctx->attach(parent);
  std::weak_ptr<Context> weak = ctx;
  if (Clock::now() >= deadline) {
    ctx->cancel(ErrDeadlineExceeded);
  } else {
    // Timer and cancel function hold the context weakly, so neither keeps it alive, and both do
    // nothing once it is gone.
    DeadlineTimer::Get().Add(deadline, weak, [weak] {
      if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded);
    });
  }
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace tessaro::base
