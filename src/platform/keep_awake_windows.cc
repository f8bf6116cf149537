#include <windows.h>

#include "platform/keep_awake.h"

namespace tessaro::platform {

bool KeepAwake::Request() {
  std::unique_lock<std::mutex> lock(mu_);
  if (pid_ > 0) return true;
  stop_ = false;
  bool set = false;
  std::condition_variable started;
  bool answered = false;
  holder_ = std::thread([this, &set, &started, &answered] {
    std::unique_lock<std::mutex> hold(mu_);
    set = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
    answered = true;
    started.notify_one();
    if (!set) return;
    withdrawn_.wait(hold, [this] { return stop_; });
    SetThreadExecutionState(ES_CONTINUOUS);
  });
  started.wait(lock, [&answered] { return answered; });
  if (!set) {
    refusal_ = "系统拒绝了保持唤醒请求（SetThreadExecutionState）";
    lock.unlock();
    holder_.join();
    return false;
  }
  refusal_.clear();
  pid_ = static_cast<pid_t>(GetCurrentProcessId());
  return true;
}

void KeepAwake::Withdraw() {
  std::thread holder;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ <= 0) return;
    pid_ = 0;
    stop_ = true;
    holder = std::move(holder_);
  }
  withdrawn_.notify_all();
  // Joined outside mu_: the holder must reacquire it to leave its wait, so joining under the lock
  // would deadlock.
  holder.join();
}

bool KeepAwake::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_ > 0;
}

std::string KeepAwake::Refusal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refusal_;
}

pid_t KeepAwake::HolderPID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_;
}

}  // namespace tessaro::platform
