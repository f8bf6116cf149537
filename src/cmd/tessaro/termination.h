// Turns SIGINT, SIGTERM and SIGHUP into a call of a stop operation, so the
// program ends through its ordered stop in every state, start-up included.
// While it lives the signals are caught (a handler that only writes to a
// pipe) and a watcher thread calls the stop operation once per signal; the
// previous dispositions come back when it goes. One at a time per process;
// create and destroy it on the entry's thread. The stop operation must be
// safe to call more than once and from another thread.
#pragma once

#include <functional>
#include <thread>

namespace tessaro::cmd {

class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void()> stop);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The number of the first signal caught, 0 while none came.
  int Received() const;

 private:
  std::function<void()> stop_;
  int fds_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace tessaro::cmd
