// taskRunner runs jobs on detached tasks of their own. Internal to the
// package. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/task_group.h"

namespace tessaro::webui {

// Runs each job on a detached task of its own, at most `maxTasks` at once
// (further jobs wait for a free task), so finished tasks never pile up as
// unjoined threads. shutdown() returns once every job has run.
class taskRunner {
 public:
  taskRunner(std::string name, size_t maxTasks) : name_(std::move(name)), max_(maxTasks) {}
  ~taskRunner() { shutdown(); }

  void enqueue(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (workers_ < max_) {
      ++workers_;
      std::thread([this] { work(); }).detach();
    }
  }

  void shutdown() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return workers_ == 0 && jobs_.empty(); });
  }

 private:
  void work() {
    base::SetThreadName(name_);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (jobs_.empty()) {
          if (--workers_ == 0) cv_.notify_all();
          return;
        }
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const std::string name_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t workers_ = 0;
};

}  // namespace tessaro::webui
