// The keep-awake request: while the relay runs, a systemd-inhibit child holds
// a sleep inhibitor lock; withdrawing the request ends and reaps it. The
// child reads from a pipe whose other end only this process holds, so it also
// ends when this process dies. On Windows a holder thread of this process
// keeps the continuous system-required execution state (it belongs to the
// thread that set it) until the request is withdrawn; the command is not used
// there. All calls are thread-safe and idempotent.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>
#ifdef _WIN32
#include <condition_variable>
#include <thread>
#endif

namespace tessaro::platform {

class KeepAwake {
 public:
  // The command that holds the lock for as long as its standard input stays open.
  static std::vector<std::string> DefaultCommand();

  explicit KeepAwake(std::vector<std::string> command = DefaultCommand()) : command_(std::move(command)) {}
  ~KeepAwake() { Withdraw(); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Starts the holder unless one runs. False when the command is not available
  // (then nothing is held and nothing needs withdrawing).
  bool Request();
  // Ends the holder and waits for it.
  void Withdraw();
  // The holder's process ID (on Windows: this process's), 0 when none.
  pid_t HolderPID() const;

 private:
  std::vector<std::string> command_;
  mutable std::mutex mu_;
  pid_t pid_ = 0;
#ifdef _WIN32
  std::thread holder_;
  std::condition_variable withdrawn_;
  bool stop_ = false;
#else
  int stdinWrite_ = -1;
#endif
};

// The process-wide request used by the relay at start and stop.
bool RequestKeepAwake();
void WithdrawKeepAwake();

}  // namespace tessaro::platform
