// TaskGroup starts named threads and waits for all of them. Go() may be called
// from any thread, including from a task of the same group; Wait() returns only
// after every task started before it returns has ended. Not copyable.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::string name, std::function<void()> task);
  void Wait();
  int Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// Names the calling thread (at most 15 bytes are kept by the kernel).
void SetThreadName(const std::string& name);

}  // namespace tessaro::base
