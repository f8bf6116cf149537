#include "platform/device_name.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/strings.h"
#include "platform/files.h"

namespace tessaro::platform {

namespace {

constexpr std::string_view kLocalSuffix = ".local";
// Names longer than five characters lose the ending.
constexpr size_t kMinNameLengthForLocalCut = 6;
constexpr const char* kLogDirEnv = "TESSARO_LOG_DIR";
constexpr const char* kAppStateDirName = "tessaro";
constexpr std::string_view kBuildPlatform = "linux";

struct Label {
  std::string_view token;
  std::string_view label;
};

constexpr Label kLabels[] = {
    {"ios", "iPhone 家庭直连"},      {"mac", "Mac 家庭直连"},     {"nas", "NAS 家庭直连"},
    {"box", "家庭直连盒"},           {"linux", "Linux 家庭直连"}, {"android", "Android 家庭直连"},
    {"windows", "Windows 家庭直连"},
};
constexpr std::string_view kUnknownLabel = "家庭直连";

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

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

std::string PlatformNameLabel(std::string_view platformToken) {
  for (const Label& l : kLabels) {
    if (platformToken == l.token) return std::string(l.label);
  }
  return std::string(kUnknownLabel);
}

std::string DeviceNameFrom(std::string_view envName, std::string_view host, std::string_view platformToken) {
  if (std::string_view name = base::TrimSpace(envName); !name.empty()) return std::string(name);
  if (host.size() >= kMinNameLengthForLocalCut && base::HasSuffix(host, kLocalSuffix)) {
    host.remove_suffix(kLocalSuffix.size());
  }
  host = base::TrimSpace(host);
  if (!host.empty() && host != "localhost") return std::string(host);
  if (!platformToken.empty()) return PlatformNameLabel(platformToken);
  // Only the plain tokens are understood here; callers that accept aliases
  // resolve them first and pass the token.
  std::string env = base::ToLowerASCII(base::TrimSpace(EnvValue("TESSARO_PLATFORM")));
  for (const Label& l : kLabels) {
    if (env == l.token) return std::string(l.label);
  }
  return PlatformNameLabel(kBuildPlatform);
}

std::string DefaultDeviceNameForPlatform(std::string_view platformToken) {
  return DeviceNameFrom(EnvValue("TESSARO_NAME"), hostName(), platformToken);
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

}  // namespace tessaro::platform
