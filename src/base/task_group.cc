/*
 * Runs tasks on detached threads and tracks them through one counter guarded by a mutex. Go raises
 * it, the ending thread lowers it, and Wait sleeps until it reaches zero.
 */
#include "base/task_group.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace tessaro::base {

void SetThreadName(const std::string& name) {
  // Linux refuses longer names instead of cutting them.
  std::string shortName = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortName.c_str());
}

TaskGroup::TaskGroup() : state_(std::make_shared<counter>()) {}

TaskGroup::~TaskGroup() { Wait(); }

bool TaskGroup::Go(std::string name, std::function<void()> task) {
  {
    // Counted before the thread exists, so Wait cannot miss a task that is just starting.
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->running;
  }
  try {
    std::thread([state = state_, name = std::move(name), task = std::move(task)]() mutable {
      SetThreadName(name);
      // An exception escaping the task ends the process through std::terminate.
      task();
      // What the task holds goes before the group hears that it ended.
      task = nullptr;
      std::lock_guard<std::mutex> lock(state->mu);
      if (--state->running == 0) state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (--state_->running == 0) state_->cv.notify_all();
    return false;
  }
  return true;
}

void TaskGroup::Wait() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->running == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

}  // namespace tessaro::base
