// The console token of a configuration directory, kept across runs in
// "console-token" (mode 0600) beside config.json, so a bookmark and its
// cookie outlive a restart. A file that is missing or holds no token of the
// console's form gets a fresh token. Stateless; call from one thread per
// directory (the station's).
#pragma once

#include <string>

#include "base/error.h"

namespace tessaro::cmd {

inline constexpr const char* kConsoleTokenFileName = "console-token";

// The kept token, or a fresh one written in its place.
base::Result<std::string> loadOrCreateConsoleToken(const std::string& configDir);

// Replaces the kept token.
base::Status storeConsoleToken(const std::string& configDir, const std::string& token);

}  // namespace tessaro::cmd
