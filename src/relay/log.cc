// The relay's event log (a ring of the newest lines, mirrored to a size-capped
// file) and the throttled change notification.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

namespace {

constexpr size_t kLogRingSize = 240;
constexpr uintmax_t kLogFileTrimAbove = 512 * 1024;
constexpr size_t kLogFileKeepTail = 256 * 1024;
constexpr auto kChangeNotifyInterval = std::chrono::milliseconds(250);

}  // namespace

// File errors are swallowed on purpose: the ring and the notification must
// not depend on a writable disk.
void appendLogLineToFile(const std::string& line, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(path);
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (!ec) chmod(p.parent_path().c_str(), 0755);
  }
  auto size = fs::file_size(p, ec);
  if (!ec && size > kLogFileTrimAbove) {
    std::ifstream in(p, std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.good() || in.eof()) {
      if (whole.size() > kLogFileKeepTail) {
        std::string tail = whole.substr(whole.size() - kLogFileKeepTail);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
          std::fwrite(tail.data(), 1, tail.size(), f);
          std::fclose(f);
          chmod(path.c_str(), 0644);
        }
      }
    }
  }
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  chmod(path.c_str(), 0644);
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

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
