// Turns the system's termination requests into a call of a stop operation,
// so the program ends through its ordered stop in every state, start-up
// included. Linux: SIGINT, SIGTERM and SIGHUP are caught (a handler that only
// writes to a pipe) and a watcher thread calls the stop operation once per
// signal; the previous dispositions come back when it goes. A SIGHUP that is
// ignored when it is created (nohup) stays ignored. Windows: a
// console control handler (Ctrl+C, Ctrl+Break, the console window closed,
// log-off, shutdown) and a hidden window of its own thread that hears the
// session's end (WM_QUERYENDSESSION, WM_ENDSESSION) and a close request
// (WM_CLOSE, which is how taskkill asks); for the console's close and the
// session's end, after which the system ends the process, the request is held
// until this object is destroyed (the ordered stop has run) or
// kTerminationHoldLimit has passed. One at a time per process; create and
// destroy it on the entry's thread. The stop operation must be safe to call
// more than once and from another thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tessaro::cmd {

// Windows: how long a request after which the system ends the process waits
// for the ordered stop.
inline constexpr std::chrono::seconds kTerminationHoldLimit{10};

// Windows: the class of the hidden window that hears the session's end.
inline constexpr const char* kSessionEndWindowClass = "TessaroSessionEndWnd";

class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void()> stop);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The first request as a C signal number (SIGINT, SIGTERM, SIGHUP; on
  // Windows SIGINT for Ctrl+C, SIGBREAK for Ctrl+Break and SIGTERM for the
  // rest), 0 while none came.
  int Received() const;

  struct state;

 private:
  std::unique_ptr<state> state_;
};

}  // namespace tessaro::cmd
