// The relay's event log (a ring of the newest lines, mirrored to a size-capped
// file by log_file_<system>.cc) and the throttled change notification.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/clock.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

namespace {

constexpr size_t kLogRingSize = 240;
constexpr auto kChangeNotifyInterval = std::chrono::milliseconds(250);
constexpr const char* kLogFileProblemFormat = "日志文件 {} 无法写入（{}），日志只保留在内存中";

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
  bool problemChanged = false;
  if (!loopbackOnly && !path.empty()) {
    std::string why = appendLogLineToFile(line, path);
    std::string problem = why.empty() ? "" : fmt::format(kLogFileProblemFormat, path, why);
    std::lock_guard<std::mutex> lock(mu);
    if (problem != logFileProblem) {
      logFileProblem = problem;
      problemChanged = true;
      // Said once when it appears, not with every line that follows.
      if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    }
  }
  if (logMirror) logMirror(line);
  notifyChange(problemChanged);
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
