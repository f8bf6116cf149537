#include "cmd/tessaro/ready_file.h"

#include <fmt/format.h>
#include <sys/types.h>

#include <string_view>

#include "base/json.h"
#include "cmd/tessaro/process.h"
#include "platform/files.h"

namespace tessaro::cmd {

namespace {

constexpr mode_t kReadyDirMode = 0700;
constexpr mode_t kReadyFileMode = 0600;
constexpr size_t kReadyFileMaxBytes = 64 * 1024;

}  // namespace

base::Status writeReadyFile(const std::string& path, const std::string& url, const std::string& token,
                            uint16_t port) {
  std::string dir = dirName(path);
  if (!dir.empty() && dir != ".") {
    if (auto st = platform::MkdirAll(dir, kReadyDirMode); !st) return st;
  }

  base::Json record;
  record["url"] = url;
  record["token"] = token;
  record["port"] = port;
  record["pid"] = currentProcessID();
  record["started"] = processStartTime(currentProcessID());

  return platform::WriteFileAtomic(path, base::DumpJSON(record), kReadyFileMode, kReadyTempPrefix);
}

base::Result<ReadyRecord> readReadyFile(const std::string& path) {
  auto text = readSmallFile(path, kReadyFileMaxBytes);
  if (!text) return base::Err(text.error());
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return base::Err(fmt::format("{}: not a ready file", path));
  ReadyRecord r;
  try {
    r.url = j->value("url", "");
    r.token = j->value("token", "");
    r.port = j->value("port", uint16_t(0));
    r.pid = j->value("pid", int64_t(0));
    r.started = j->value("started", uint64_t(0));
  } catch (const std::exception&) {
    return base::Err(fmt::format("{}: not a ready file", path));
  }
  if (r.url.empty() || r.pid <= 0) return base::Err(fmt::format("{}: not a ready file", path));
  return r;
}

bool recordedProcessRuns(const ReadyRecord& record) {
  if (!processAlive(record.pid)) return false;
  if (record.started == 0) return true;
  uint64_t now = processStartTime(record.pid);
  return now == 0 || now == record.started;
}

void removeReadyFile(const std::string& path) {
  auto r = readReadyFile(path);
  // A file that cannot be read or parsed stays in place too.
  if (r && r->pid == currentProcessID()) removeFile(path);
}

}  // namespace tessaro::cmd
