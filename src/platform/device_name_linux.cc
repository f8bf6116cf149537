#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/device_name.h"
#include "platform/files.h"

namespace tessaro::platform {

namespace {

constexpr const char* kLogDirEnv = "TESSARO_LOG_DIR";
constexpr const char* kAppStateDirName = "tessaro";

// An absolute directory from the variable, else empty (relative values are
// ignored, as the XDG rules ask).
std::string absoluteDirFromEnv(const char* name) {
  std::string v = EnvValue(name);
  return !v.empty() && v[0] == '/' ? v : std::string();
}

// The first entry of a directory list that systemd passes to a service
// (LogsDirectory=, StateDirectory=: colon-separated absolute paths).
std::string firstServiceDir(const char* name) {
  std::string v = EnvValue(name);
  std::string first = v.substr(0, v.find(':'));
  return !first.empty() && first[0] == '/' ? first : std::string();
}

std::string homeDir() {
  if (std::string home = EnvValue("HOME"); !home.empty()) return home;
  std::vector<char> buf(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_dir != nullptr && found->pw_dir[0] == '/' ? found->pw_dir : "";
}

}  // namespace

std::string_view BuildPlatformToken() { return "linux"; }

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string DefaultLogDir() {
  if (std::string dir = EnvValue(kLogDirEnv); !dir.empty()) return dir;
  for (const char* service : {"LOGS_DIRECTORY", "STATE_DIRECTORY"}) {
    if (std::string dir = firstServiceDir(service); !dir.empty()) return dir;
  }
  if (std::string xdg = absoluteDirFromEnv("XDG_STATE_HOME"); !xdg.empty()) {
    return (std::filesystem::path(xdg) / kAppStateDirName).string();
  }
  if (std::string home = homeDir(); !home.empty()) {
    return (std::filesystem::path(home) / ".local" / "state" / kAppStateDirName).string();
  }
  return "";
}

std::string_view DefaultLogDirDescription() {
  return "系统服务的日志或状态目录，否则 $XDG_STATE_HOME/tessaro 或 ~/.local/state/tessaro";
}

}  // namespace tessaro::platform
