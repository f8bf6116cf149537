#include "relay/eventlog/state_reporter.h"

namespace tessaro::relay {

StateChangeReporter::StateChangeReporter(base::Duration failureInterval)
    : failureInterval_(failureInterval) {}

std::optional<std::string> StateChangeReporter::Report(const std::string& subject, const Outcome& outcome,
                                                       base::MonoTime now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = said_.find(subject);
  if (it == said_.end()) {
    if (outcome.good && !outcome.sayWhenFirst) {
      said_[subject] = said{outcome.state, true, std::nullopt};
      return std::nullopt;
    }
    said_[subject] =
        said{outcome.state, outcome.good, outcome.good ? std::nullopt : std::optional<base::MonoTime>(now)};
    return outcome.line;
  }
  said& s = it->second;
  if (s.state == outcome.state) return std::nullopt;
  if (!outcome.good) {
    if (s.lastFailureLine && now - *s.lastFailureLine < failureInterval_) return std::nullopt;
    s.lastFailureLine = now;
  }
  s.state = outcome.state;
  s.good = outcome.good;
  return outcome.line;
}

void StateChangeReporter::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  said_.clear();
}

}  // namespace tessaro::relay
