/*
 * Picks a display name by trying sources in order: the given name, the host name, then a platform
 * label. DefaultDeviceNameForPlatform only gathers the inputs, and DeviceNameFrom holds the rules,
 * reading the environment itself just when no earlier source and no token settles the name.
 */
#include "platform/device_name.h"

#include "base/strings.h"
#include "platform/files.h"

namespace tessaro::platform {

namespace {

constexpr std::string_view kLocalSuffix = ".local";
// Names longer than five characters lose the ending.
constexpr size_t kMinNameLengthForLocalCut = 6;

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

}  // namespace

std::string PlatformNameLabel(std::string_view platformToken) {
  for (const Label& l : kLabels) {
    if (platformToken == l.token) return std::string(l.label);
  }
  return std::string(kUnknownLabel);
}

std::string DeviceNameFrom(std::string_view envName, std::string_view host, std::string_view platformToken) {
  if (std::string_view name = base::TrimSpace(envName); !name.empty()) return std::string(name);
  // "nas.local" becomes "nas". A bare ".local" has six characters, so it is cut to nothing and the
  // platform label is used instead.
  if (host.size() >= kMinNameLengthForLocalCut && base::HasSuffix(host, kLocalSuffix)) {
    host.remove_suffix(kLocalSuffix.size());
  }
  host = base::TrimSpace(host);
  if (!host.empty() && host != "localhost") return std::string(host);
  // A given token settles it even when unknown: the result is then the general label, and
  // TESSARO_PLATFORM is not read.
  if (!platformToken.empty()) return PlatformNameLabel(platformToken);
  // Only the plain tokens are understood here; callers that accept aliases
  // resolve them first and pass the token.
  std::string env = base::ToLowerASCII(base::TrimSpace(EnvValue("TESSARO_PLATFORM")));
  // Searches the table directly, because PlatformNameLabel would answer an unknown value with the
  // general label and the build's own token would never be tried.
  for (const Label& l : kLabels) {
    if (env == l.token) return std::string(l.label);
  }
  return PlatformNameLabel(BuildPlatformToken());
}

std::string DefaultDeviceNameForPlatform(std::string_view platformToken) {
  return DeviceNameFrom(EnvValue("TESSARO_NAME"), HostName(), platformToken);
}

}  // namespace tessaro::platform
