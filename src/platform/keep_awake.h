// The keep-awake request: while the relay runs, the system is asked not to
// sleep. Linux: logind's Inhibit call on the system bus (what "sleep", mode
// "block") hands out a descriptor that holds the lock while it stays open;
// withdrawing closes it. Nothing is started and nothing is left behind, and
// the lock goes with this process. When logind answers with an error (the
// policy refuses the caller) the refusal is kept for the caller to report; a
// bus or login manager that is not there (a container) is no refusal. On
// Windows a holder thread of this process keeps the continuous
// system-required execution state (it belongs to the thread that set it)
// until the request is withdrawn. All calls are thread-safe and idempotent.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#ifdef _WIN32
#include <condition_variable>
#include <thread>
#endif

namespace tessaro::platform {

class KeepAwake {
 public:
  // Linux: `busAddress` names the bus logind is asked on (a D-Bus address
  // such as "unix:path=/run/dbus/system_bus_socket"); empty is the system bus.
  explicit KeepAwake(std::string busAddress = {}) : busAddress_(std::move(busAddress)) {}
  ~KeepAwake() { Withdraw(); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Takes the lock unless it is held. False when none could be had (then
  // nothing needs withdrawing).
  bool Request();
  // Gives the lock back.
  void Withdraw();
  bool Held() const;
  // Why the last Request got no lock when the system refused it (our words
  // and the D-Bus error name), empty when it got one or nobody refused.
  std::string Refusal() const;
#ifdef _WIN32
  // This process's ID while held, 0 when not.
  pid_t HolderPID() const;
#endif

 private:
  std::string busAddress_;
  mutable std::mutex mu_;
  std::string refusal_;
#ifdef _WIN32
  pid_t pid_ = 0;
  std::thread holder_;
  std::condition_variable withdrawn_;
  bool stop_ = false;
#else
  int lockFd_ = -1;
#endif
};

// The process-wide request used by the relay at start and stop.
bool RequestKeepAwake();
void WithdrawKeepAwake();
// The process-wide request's refusal, handed out once per process (so that
// it is said once, not at every start of the relay); empty otherwise.
std::string TakeKeepAwakeRefusal();

}  // namespace tessaro::platform
