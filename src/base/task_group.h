// TaskGroup starts named threads and waits for them. Go() may be called from
// any thread, including from a task of the same group; Wait() returns only
// after every task started before it returns has ended and dropped what it
// captured. Threads are detached and leave on their own as soon as their task
// ends, so a group that lives as long as a relay run holds no finished
// threads; a thread still returning when Wait() returns touches nothing of
// the group or its owner. Not copyable.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tessaro::base {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on a thread of its own. False when the system refuses a
  // new thread; the task is then neither run nor counted.
  bool Go(std::string name, std::function<void()> task);
  void Wait();
  int Running() const;

 private:
  // Shared with every thread, so the last one to leave may outlive the group.
  struct counter {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<counter> state_;
};

// Names the calling thread (at most 15 bytes are kept by the kernel).
void SetThreadName(const std::string& name);

}  // namespace tessaro::base
