#include "cmd/tessaro/ready_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "platform/files.h"

namespace tessaro::cmd {

namespace {

constexpr mode_t kReadyDirMode = 0700;
constexpr mode_t kReadyFileMode = 0600;

}  // namespace

base::Status writeReadyFile(const std::string& path, const std::string& url, const std::string& token,
                            uint16_t port) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && dir != ".") {
    if (auto st = platform::MkdirAll(dir, kReadyDirMode); !st) return st;
  }

  base::Json record;
  record["url"] = url;
  record["token"] = token;
  record["port"] = port;
  record["pid"] = int64_t(getpid());

  return platform::WriteFileAtomic(path, base::DumpJSON(record), kReadyFileMode, kReadyTempPrefix);
}

}  // namespace tessaro::cmd
