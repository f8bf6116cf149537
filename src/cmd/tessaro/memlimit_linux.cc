#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/tessaro/memlimit.h"

// Linux (glibc): the allocator's tuning knobs and the kernel's per-process
// memory figures.

namespace tessaro::cmd {

namespace {

// With fewer arenas, threads share heaps instead of each keeping its own slack.
constexpr int kLowMemArenaMax = 2;
// Free memory above this at the top of the heap goes back to the system at once.
constexpr int kLowMemTrimThreshold = 128 * 1024;
// Blocks this large are mapped on their own and unmapped when freed; fixing the
// value also stops glibc from raising it as the program runs.
constexpr int kLowMemMmapThreshold = 128 * 1024;

}  // namespace

void applyLowMemoryAllocator() {
  mallopt(M_ARENA_MAX, kLowMemArenaMax);
  mallopt(M_TRIM_THRESHOLD, kLowMemTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kLowMemMmapThreshold);
}

void trimHeap() { malloc_trim(0); }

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

}  // namespace tessaro::cmd
