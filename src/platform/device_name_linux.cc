#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "platform/device_name.h"
#include "platform/files.h"

namespace tessaro::platform {

namespace {

// An absolute directory from the variable, else empty (relative values are
// ignored, as the XDG rules ask).
std::string absoluteDirFromEnv(const char* name) {
  std::string v = EnvValue(name);
  return !v.empty() && v[0] == '/' ? v : std::string();
}

std::string userCacheDir() {
  if (std::string xdg = absoluteDirFromEnv("XDG_CACHE_HOME"); !xdg.empty()) return xdg;
  if (std::string home = EnvValue("HOME"); !home.empty())
    return (std::filesystem::path(home) / ".cache").string();
  return "";
}

std::string tempDir() {
  if (std::string t = EnvValue("TMPDIR"); !t.empty()) return t;
  return "/tmp";
}

}  // namespace

std::string_view BuildPlatformToken() { return "linux"; }

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string DefaultLogDir() {
  std::string base = EnvValue("LOCALAPPDATA");
  if (base.empty()) base = userCacheDir();
  if (base.empty()) base = tempDir();
  return (std::filesystem::path(base) / "Tessaro" / "Logs").string();
}

}  // namespace tessaro::platform
