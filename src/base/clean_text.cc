// CleanText: texts from other devices made safe to store, show and log.
#include <algorithm>

#include "base/strings.h"

namespace tessaro::base {

namespace {

// Characters that change how the text around them is ordered or shown
// without being visible themselves.
bool isBidiControl(uint32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// C0, DEL, C1 and the line and paragraph separators, which end a log line.
bool isControl(uint32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029; }

bool isSpaceControl(uint32_t r) {
  return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 || r == 0x2028 ||
         r == 0x2029;
}

}  // namespace

std::string CleanText(std::string_view s, size_t maxRunes) {
  std::string out;
  out.reserve(std::min(s.size(), maxRunes * 4));
  for (size_t i = 0; i < s.size();) {
    uint32_t r = DecodeRune(s, i);
    if (isBidiControl(r)) continue;
    if (isControl(r)) {
      if (isSpaceControl(r)) out.push_back(' ');
      continue;
    }
    AppendRune(out, r);
  }
  return TruncateRunes(TrimSpace(out), maxRunes);
}

}  // namespace tessaro::base
