// The relay's side of its event log (eventlog/event_log.h) and the throttled
// change notification that every added line and change of state ends in.
#include <mutex>

#include "base/clock.h"
#include "relay/relay_server.h"
#include "relay/state_lines.h"

namespace tessaro::relay {

namespace {

constexpr auto kChangeNotifyInterval = std::chrono::milliseconds(250);

}  // namespace

void RelayServer::appendLog(const std::string& message, LogLevel level) {
  bool fileProblemChanged = eventLog->Append(message, level);
  notifyChange(fileProblemChanged);
}

void RelayServer::reportState(const StateLine& s) {
  if (auto line = stateReporter.Report(s.subject, s.outcome, base::MonoNow())) appendLog(*line, s.Level());
}

void RelayServer::notifyChange(bool force) {
  if (!onChange) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto now = base::MonoNow();
    if (!force && lastChangeNotifyAt && now - *lastChangeNotifyAt < kChangeNotifyInterval) return;
    lastChangeNotifyAt = now;
  }
  onChange();
}

}  // namespace tessaro::relay
