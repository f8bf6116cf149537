#include "cmd/tessaro/memlimit.h"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "base/strings.h"

namespace tessaro::cmd {

namespace {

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

// With fewer arenas, threads share heaps instead of each keeping its own slack.
constexpr int kLowMemArenaMax = 2;
// Free memory above this at the top of the heap goes back to the system at once.
constexpr int kLowMemTrimThreshold = 128 * 1024;
// Blocks this large are mapped on their own and unmapped when freed; fixing the
// value also stops glibc from raising it as the program runs.
constexpr int kLowMemMmapThreshold = 128 * 1024;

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
  auto value = base::ParseInt64(base::TrimSpace(number));
  // A product past the 64-bit range is as unusable as a bad number.
  if (!value || *value <= 0 || *value > INT64_MAX / multiplier) return base::Err(base::Quote(text));
  return MemLimit{*value * multiplier, true};
}

void applyLowMemoryAllocator() {
  mallopt(M_ARENA_MAX, kLowMemArenaMax);
  mallopt(M_TRIM_THRESHOLD, kLowMemTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kLowMemMmapThreshold);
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
    auto kib = base::ParseInt64(base::TrimSpace(value));
    if (!kib || *kib < 0 || *kib > INT64_MAX / 1024) return -1;
    return *kib * 1024;
  }
  return -1;
}

int64_t programResidentBytes() {
  std::string status;
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) status.append(buf, n);
    std::fclose(f);
  }
  if (int64_t anon = parseStatusRssAnon(status); anon >= 0) return anon;
  // Kernels before 4.5 have no RssAnon line: resident less the shared
  // (file-backed) pages comes closest.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return -1;
  long long size = 0;
  long long resident = 0;
  long long shared = 0;
  int n = std::fscanf(f, "%lld %lld %lld", &size, &resident, &shared);
  std::fclose(f);
  long page = sysconf(_SC_PAGESIZE);
  if (n != 3 || page <= 0 || resident < shared) return -1;
  return int64_t(resident - shared) * page;
}

MemoryCeiling::MemoryCeiling(int64_t ceilingBytes, Hooks hooks) : ceiling_(ceilingBytes) {
  if (!hooks.trim) hooks.trim = [] { malloc_trim(0); };
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  tasks_.Go("mem-ceiling", [this, hooks = std::move(hooks)] {
    while (!ctx_->WaitFor(hooks.interval)) {
      if (hooks.resident() > ceiling_) hooks.trim();
    }
  });
}

MemoryCeiling::~MemoryCeiling() {
  cancel_();
  tasks_.Wait();
}

}  // namespace tessaro::cmd
