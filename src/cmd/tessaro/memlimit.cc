/*
 * Turns size texts into byte counts and runs the background check that trims the heap. Both
 * parsers compare against INT64_MAX divided by the factor before they multiply, so the product
 * cannot overflow. The ceiling's thread starts in the constructor and is cancelled and joined in
 * the destructor.
 */
#include "cmd/tessaro/memlimit.h"

#include <array>
#include <string>
#include <utility>

#include "base/strings.h"

namespace tessaro::cmd {

namespace {

// Suffixes are in upper case because the text is upper-cased before matching. K and KIB both count
// 1024, while KB counts 1000.
struct Unit {
  std::string_view suffix;
  int64_t multiplier;
};

// Longer suffixes come first so that "MIB" is not read as "B" after "MI".
constexpr std::array<Unit, 9> kUnits = {{
    {"GIB", int64_t(1) << 30},
    {"GB", 1000000000},
    {"G", int64_t(1) << 30},
    {"MIB", int64_t(1) << 20},
    {"MB", 1000000},
    {"M", int64_t(1) << 20},
    {"KIB", 1024},
    {"KB", 1000},
    {"K", 1024},
}};

}  // namespace

base::Result<MemLimit> parseMemLimitBytes(std::string_view text, bool lowMem) {
  std::string upper = base::ToUpperASCII(base::TrimSpace(text));
  if (upper.empty()) {
    if (lowMem) return MemLimit{kLowMemDefaultLimitBytes, true};
    return MemLimit{};
  }
  int64_t multiplier = 1;
  std::string_view number = upper;
  for (const Unit& u : kUnits) {
    if (base::HasSuffix(number, u.suffix)) {
      number.remove_suffix(u.suffix.size());
      multiplier = u.multiplier;
      break;
    }
  }
  // "64M" leaves 64 here and gives 67108864; blanks between number and unit are accepted. Zero is
  // an error, not a way to ask for no limit.
  auto value = base::ParseInt64(base::TrimSpace(number));
  // A product past the 64-bit range is as unusable as a bad number.
  if (!value || *value <= 0 || *value > INT64_MAX / multiplier) return base::Err(base::Quote(text));
  return MemLimit{*value * multiplier, true};
}

int64_t parseStatusRssAnon(std::string_view status) {
  constexpr std::string_view kKey = "RssAnon:";
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!base::HasPrefix(line, kKey)) continue;
    std::string_view value = base::TrimSpace(line.substr(kKey.size()));
    // The kernel writes the figure in kibibytes: "1234 kB".
    if (!base::HasSuffix(value, "kB")) return -1;
    value.remove_suffix(2);
    // "1234 kB" leaves 1234 and returns 1263616.
    auto kib = base::ParseInt64(base::TrimSpace(value));
    if (!kib || *kib < 0 || *kib > INT64_MAX / 1024) return -1;
    return *kib * 1024;
  }
  return -1;
}

MemoryCeiling::MemoryCeiling(int64_t ceilingBytes, Hooks hooks) : ceiling_(ceilingBytes) {
  if (!hooks.trim) hooks.trim = trimHeap;
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  tasks_.Go("mem-ceiling", [this, hooks = std::move(hooks)] {
    // Waiting comes before checking, so the first check is one interval after the start. A reading
    // of -1 is never above a positive ceiling and trims nothing.
    while (!ctx_->WaitFor(hooks.interval)) {
      if (hooks.resident() > ceiling_) hooks.trim();
    }
  });
}

MemoryCeiling::~MemoryCeiling() {
  // Cancelling must precede the wait, or the loop would not end; the wait is needed because the
  // task uses members through `this`.
  cancel_();
  tasks_.Wait();
}

}  // namespace tessaro::cmd
