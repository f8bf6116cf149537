// Platform tokens: the short word for the kind of host the base station runs
// on ("linux", "nas", ...), as the phone shows it and the pairing link carries
// it. Pure functions apart from CurrentPlatform, which reads the environment;
// all are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessaro::profile {

// One of the tokens below, or empty for "unknown".
using Platform = std::string;

inline constexpr std::string_view kPlatformWindows = "windows";
inline constexpr std::string_view kPlatformAndroid = "android";
inline constexpr std::string_view kPlatformNAS = "nas";
inline constexpr std::string_view kPlatformLinux = "linux";
inline constexpr std::string_view kPlatformMac = "mac";
inline constexpr std::string_view kPlatformIOS = "ios";
inline constexpr std::string_view kPlatformBox = "box";

// Maps a token or one of its aliases ("OpenWrt", "synology", "darwin", ...),
// ignoring case and surrounding space, to its platform; empty when unknown.
Platform ParsePlatform(std::string_view text);

// The platform named by TESSARO_PLATFORM, else the build's own system (linux).
Platform CurrentPlatform();

// The two- or three-letter form used in the pairing link ("linux" → "lin");
// empty for anything that is not a platform token.
std::string CompactToken(std::string_view platform);

}  // namespace tessaro::profile
