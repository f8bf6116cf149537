#include <windows.h>
// After windows.h, which it needs.
#include <malloc.h>
#include <psapi.h>

#include <vector>

#include "cmd/tessaro/memlimit.h"

// Windows: the C runtime's heap and the process heaps are compacted, and the
// program's own memory is its private bytes (what it allocated and wrote,
// without the mapped program and library files).

namespace tessaro::cmd {

// The process heaps already use the low-fragmentation front end; there is
// nothing more to set at start.
void applyLowMemoryAllocator() {}

void trimHeap() {
  _heapmin();
  DWORD n = GetProcessHeaps(0, nullptr);
  std::vector<HANDLE> heaps(n + 8);
  n = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  if (n > heaps.size()) return;
  for (DWORD i = 0; i < n; ++i) HeapCompact(heaps[i], 0);
}

int64_t programResidentBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters))
    return -1;
  // The commit charge: what Windows reports as the private bytes (Wine
  // leaves PrivateUsage at 0 and fills this one).
  return int64_t(counters.PagefileUsage);
}

}  // namespace tessaro::cmd
