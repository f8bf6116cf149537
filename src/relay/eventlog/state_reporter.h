// StateChangeReporter decides which outcomes of retried work become log
// lines: work that repeats on its own (a signaling server's knock stream and
// publications, the router's port mapping) reports every attempt, and the
// log gets one line when a subject's state changes and none while attempts
// repeat the state already said. While a subject flaps, its failure lines
// come at most once per interval (a failure in between is said by a later
// attempt once the interval is over); the return to the good state is always
// said. It holds only the state last said per subject, under its own mutex:
// every call is thread-safe, and it neither logs nor reads a clock itself.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"

namespace tessaro::relay {

inline constexpr base::Duration kStateLineInterval = std::chrono::seconds(60);

class StateChangeReporter {
 public:
  struct Outcome {
    std::string state;  // outcomes of equal state are one state
    bool good = false;  // the state the subject ought to be in
    std::string line;   // what the log says when the state is new
    // A good first outcome is said too (a first connection); false keeps it
    // quiet (a first publication, which has a line of its own).
    bool sayWhenFirst = true;
  };

  explicit StateChangeReporter(base::Duration failureInterval = kStateLineInterval);

  // The line to log for this outcome of `subject`, or nothing.
  std::optional<std::string> Report(const std::string& subject, const Outcome& outcome, base::MonoTime now);
  // Forgets what was said of every subject (a new transport, a new run).
  void Reset();

 private:
  struct said {
    std::string state;
    bool good = false;
    std::optional<base::MonoTime> lastFailureLine;
  };
  const base::Duration failureInterval_;
  std::mutex mu_;
  std::map<std::string, said> said_;  // guarded by mu_
};

}  // namespace tessaro::relay
