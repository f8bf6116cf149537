// The ready file: a small JSON record that tells the program which started
// tessaro where the web console listens and which token it needs. Written
// once, on the main thread, after start-up has finished.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tessaro::cmd {

// Prefix of the temporary file that is renamed over the ready file.
inline constexpr const char* kReadyTempPrefix = ".tessaro-ready-";

// Writes {"url","token","port","pid"} to `path` in one step: a temporary file
// in the same directory (mode 0600) is renamed over it, so a reader sees the
// old file or the complete new one. Missing directories are created (0700).
// On failure the path is unchanged and no temporary file remains.
base::Status writeReadyFile(const std::string& path, const std::string& url, const std::string& token,
                            uint16_t port);

}  // namespace tessaro::cmd
