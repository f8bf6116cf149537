/*
 * Maps free-form host names to platform tokens, and tokens to the short form in the pairing link.
 * ParsePlatform searches the alias table, CurrentPlatform runs the environment value through it,
 * and CompactToken searches a second table. Text that matches no row gives an empty string, not an
 * error.
 */
#include "profile/platform.h"

#include <cstdlib>
#include <utility>

#include "base/strings.h"
#include "profile/file_io.h"

namespace tessaro::profile {

namespace {

constexpr const char* kPlatformEnv = "TESSARO_PLATFORM";

struct Alias {
  std::string_view alias;
  std::string_view platform;
};

// Aliases must be lower case, since ParsePlatform lowers its input before comparing. Full tokens
// and compact forms are listed too, so "lin" and "linux" both give linux.
constexpr Alias kAliases[] = {
    {"tv", kPlatformAndroid},        {"and", kPlatformAndroid},   {"android", kPlatformAndroid},
    {"androidtv", kPlatformAndroid}, {"win", kPlatformWindows},   {"windows", kPlatformWindows},
    {"mac", kPlatformMac},           {"macos", kPlatformMac},     {"darwin", kPlatformMac},
    {"nas", kPlatformNAS},           {"qnap", kPlatformNAS},      {"ugos", kPlatformNAS},
    {"fnos", kPlatformNAS},          {"unraid", kPlatformNAS},    {"docker", kPlatformNAS},
    {"synology", kPlatformNAS},      {"ios", kPlatformIOS},       {"ipad", kPlatformIOS},
    {"iphone", kPlatformIOS},        {"box", kPlatformBox},       {"ondrik", kPlatformBox},
    {"rpi", kPlatformLinux},         {"lin", kPlatformLinux},     {"linux", kPlatformLinux},
    {"router", kPlatformLinux},      {"openwrt", kPlatformLinux}, {"istoreos", kPlatformLinux},
    {"raspberrypi", kPlatformLinux},
};

constexpr std::pair<std::string_view, std::string_view> kCompactTokens[] = {
    {kPlatformWindows, "win"}, {kPlatformAndroid, "and"}, {kPlatformLinux, "lin"}, {kPlatformMac, "mac"},
    {kPlatformNAS, "nas"},     {kPlatformBox, "box"},     {kPlatformIOS, "ios"},
};

}  // namespace

Platform ParsePlatform(std::string_view text) {
  std::string key = base::ToLowerASCII(base::TrimSpace(text));
  for (const Alias& a : kAliases) {
    if (a.alias == key) return Platform(a.platform);
  }
  return {};
}

Platform CurrentPlatform() {
  const char* env = std::getenv(kPlatformEnv);
  if (env != nullptr) {
    Platform p = ParsePlatform(env);
    // A blank or unrecognised value counts as unset and falls through to the build's token.
    if (!p.empty()) return p;
  }
  return Platform(BuildPlatformToken());
}

// Matches exactly: "linux" gives "lin", but "Linux" or the alias "rpi" gives an empty string, so
// free text must go through ParsePlatform first.
std::string CompactToken(std::string_view platform) {
  for (const auto& [token, compact] : kCompactTokens) {
    if (token == platform) return std::string(compact);
  }
  return {};
}

}  // namespace tessaro::profile
