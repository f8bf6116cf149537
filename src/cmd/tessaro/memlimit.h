// Memory settings of the process: the memory-limit syntax, the allocator's
// low-memory tuning, and a soft ceiling that hands freed memory back to the
// system whenever the program's own resident memory passes it. The ceiling
// runs its own thread; everything else is called once from the main thread at
// start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace tessaro::cmd {

// The ceiling low-memory mode sets when no limit is given: 48 MiB.
inline constexpr int64_t kLowMemDefaultLimitBytes = int64_t(48) << 20;

struct MemLimit {
  int64_t bytes = 0;
  bool present = false;
};

// "48MiB", "64M", "512k", "1000KB" or plain bytes. Blank text gives the
// low-memory default or nothing. An unusable text is an error whose message is
// the text as given, in double quotes.
base::Result<MemLimit> parseMemLimitBytes(std::string_view text, bool lowMem);

// Keeps the heap close to the live data: few arenas, early trimming and direct
// mappings for large blocks (glibc); nothing to set on Windows.
void applyLowMemoryAllocator();

// Hands the heap's free memory back to the system (malloc_trim on Linux; the
// C runtime's and the process heaps compacted on Windows).
void trimHeap();

// The program's own memory in bytes: on Linux its anonymous resident pages
// (heap, stacks, private copies), on Windows its private bytes; never the
// mapped library and data files, which the system shares and can drop at any
// time. -1 when it cannot be read.
int64_t programResidentBytes();

// The "RssAnon:" line of a /proc/<pid>/status text in bytes, or -1 when the
// text has none.
int64_t parseStatusRssAnon(std::string_view status);

// Checks the program's resident memory at a fixed interval and trims the heap
// when it is above the ceiling. Stops (and joins its thread) on destruction.
class MemoryCeiling {
 public:
  struct Hooks {
    std::function<int64_t()> resident = programResidentBytes;
    std::function<void()> trim;  // default: trimHeap
    base::Duration interval = std::chrono::seconds(2);
  };

  explicit MemoryCeiling(int64_t ceilingBytes) : MemoryCeiling(ceilingBytes, Hooks()) {}
  MemoryCeiling(int64_t ceilingBytes, Hooks hooks);
  ~MemoryCeiling();
  MemoryCeiling(const MemoryCeiling&) = delete;
  MemoryCeiling& operator=(const MemoryCeiling&) = delete;

  int64_t CeilingBytes() const { return ceiling_; }

 private:
  int64_t ceiling_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

}  // namespace tessaro::cmd
