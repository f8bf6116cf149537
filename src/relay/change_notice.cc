// The relay's side of its event log (eventlog/event_log.h) and the throttled
// change notification that every added line and change of state ends in.
#include <mutex>

#include "base/clock.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

namespace {

constexpr auto kChangeNotifyInterval = std::chrono::milliseconds(250);

}  // namespace

void RelayServer::appendLog(const std::string& message) {
  bool fileProblemChanged = eventLog->Append(message);
  notifyChange(fileProblemChanged);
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
