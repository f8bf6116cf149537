#include "base/task_group.h"

#include <pthread.h>

namespace tessaro::base {

void SetThreadName(const std::string& name) {
  std::string shortName = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortName.c_str());
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::string name, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  ++running_;
  threads_.emplace_back([this, name = std::move(name), task = std::move(task)] {
    SetThreadName(name);
    task();
    std::lock_guard<std::mutex> inner(mu_);
    if (--running_ == 0) cv_.notify_all();
  });
}

void TaskGroup::Wait() {
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
    done.swap(threads_);
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

int TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

}  // namespace tessaro::base
