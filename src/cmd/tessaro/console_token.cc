#include "cmd/tessaro/console_token.h"

#include <sys/types.h>

#include "base/strings.h"
#include "cmd/tessaro/process.h"
#include "platform/files.h"
#include "webui/access.h"

namespace tessaro::cmd {

namespace {

constexpr mode_t kTokenDirMode = 0700;
constexpr mode_t kTokenFileMode = 0600;
constexpr size_t kTokenFileMaxBytes = 4096;
constexpr size_t kTokenLength = 48;
constexpr const char* kTokenTempPrefix = ".console-token-";

bool isConsoleToken(std::string_view t) {
  if (t.size() != kTokenLength) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Status storeConsoleToken(const std::string& configDir, const std::string& token) {
  if (auto st = platform::MkdirAll(configDir, kTokenDirMode); !st) return st;
  return platform::WriteFileAtomic(joinPath(configDir, kConsoleTokenFileName), token + "\n", kTokenFileMode,
                                   kTokenTempPrefix);
}

base::Result<std::string> loadOrCreateConsoleToken(const std::string& configDir) {
  if (auto text = readSmallFile(joinPath(configDir, kConsoleTokenFileName), kTokenFileMaxBytes)) {
    std::string t(base::TrimSpace(*text));
    if (isConsoleToken(t)) return t;
  }
  std::string fresh = webui::newAccessToken();
  if (auto st = storeConsoleToken(configDir, fresh); !st) return base::Err(st.error());
  return fresh;
}

}  // namespace tessaro::cmd
