#include "base/strings.h"

#include <fmt/format.h>

#include <limits>

namespace tessaro::base {

namespace {

// Stands both for a decoding failure and for a real U+FFFD in the text. Callers tell them apart by
// how far the index moved: 1 byte for a failure, 3 for the real character.
constexpr uint32_t kRuneError = 0xFFFD;

bool isUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable in Go's sense: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Controls, format characters, separators other than U+0020,
// surrogates, private use and non-characters are not.
bool isPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x61C || r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane: 0x1FFFE & 0xFFFE is 0xFFFE, and so is 0x1FFFF
  // & 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;
  return r <= 0x10FFFF;
}

}  // namespace

uint32_t DecodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  uint32_t r = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return kRuneError;
  }
  if (i + len > s.size()) {
    ++i;
    return kRuneError;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kRuneError;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return kRuneError;
  }
  i += len;
  return r;
}

// The thresholds mirror the min values in DecodeRune. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t r = DecodeRune(s, i);
    if (r == kRuneError && i - start == 1) {
      unsigned char c = static_cast<unsigned char>(s[start]);
      if (c >= 0x80) {
        out += fmt::format("\\x{:02x}", c);
        continue;
      }
    }
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrint(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!isUnicodeSpace(DecodeRune(s, i))) break;
    begin = i;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t i = start;
    uint32_t r = DecodeRune(s, i);
    // The decoded code point must end exactly at end. In "a \x80" the step back lands on the
    // space, which decodes to one byte and stops short, so the stray byte halts the trimming.
    if (i != end || !isUnicodeSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, so multi-byte UTF-8 survives.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

// substr clamps to the length of s, so a text shorter than the prefix just compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would be found at pos again and again, and the loop below would not end.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      parts.emplace_back(s.substr(pos));
      return parts;
    }
    // Empty parts are kept: "a,,b" split at "," gives "a", "" and "b", and an empty text gives one
    // empty part.
    parts.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

std::string TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Cuts only between decoded code points, so a valid sequence is not split.
  for (size_t k = 0; k < n && i < s.size(); ++k) DecodeRune(s, i);
  return std::string(s.substr(0, i));
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    if (DecodeRune(s, i) == kRuneError && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      return false;
  }
  return true;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = uint64_t(s[i] - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tessaro::base
