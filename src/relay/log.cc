// The relay's event log (a ring of the newest lines, mirrored to a size-capped
// file by log_file_<system>.cc) and the throttled change notification.
#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

namespace {

constexpr size_t kLogRingSize = 240;
constexpr auto kChangeNotifyInterval = std::chrono::milliseconds(250);

}  // namespace

void RelayServer::appendLog(const std::string& message) {
  std::string line = base::FormatLocalClock(base::WallNow()) + " " + message;
  bool loopbackOnly;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back(line);
    if (logs.size() > kLogRingSize) {
      logs = std::vector<std::string>(logs.end() - kLogRingSize, logs.end());
    }
    loopbackOnly = bindLoopbackOnly;
    path = logFilePath;
  }
  if (!loopbackOnly && !path.empty()) appendLogLineToFile(line, path);
  if (logMirror) logMirror(line);
  notifyChange(false);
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
