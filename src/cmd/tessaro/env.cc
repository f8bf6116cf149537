#include "cmd/tessaro/env.h"

#include <cstdlib>

#include "base/strings.h"

namespace tessaro::cmd {

namespace {

// The view points into the environment's own storage, so it holds only until the variable changes;
// unset and blank both come out empty.
std::string_view trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : base::TrimSpace(v);
}

}  // namespace

std::optional<bool> parseBoolWord(std::string_view word) {
  std::string w = base::ToLowerASCII(word);
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "no" || w == "off" || w == "false") return false;
  return std::nullopt;
}

bool envBool(const char* name, bool fallback) { return parseBoolWord(trimmedEnv(name)).value_or(fallback); }

int64_t envInt(const char* name, int64_t fallback) {
  return base::ParseInt64(trimmedEnv(name)).value_or(fallback);
}

bool namesJournalStream(std::string_view journalStream, uint64_t device, uint64_t inode) {
  std::string_view s = base::TrimSpace(journalStream);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  auto dev = base::ParseInt64(s.substr(0, colon));
  auto ino = base::ParseInt64(s.substr(colon + 1));
  return dev && ino && *dev >= 0 && *ino >= 0 && static_cast<uint64_t>(*dev) == device &&
         static_cast<uint64_t>(*ino) == inode;
}

std::string envString(const char* name, const std::string& fallback) {
  std::string_view v = trimmedEnv(name);
  return v.empty() ? fallback : std::string(v);
}

}  // namespace tessaro::cmd
