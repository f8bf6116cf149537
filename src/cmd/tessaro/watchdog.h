// The parent watchdog ends tessaro when the program that started it goes away.
// On Linux a process whose parent exits is handed to init or to the nearest
// subreaper, so the parent ID it reads changes; that change is the signal. On
// Windows the recorded parent ID never changes: the parent process is held
// open and its end reads as ID 0 (parentReading in process.h).
// The watchdog runs on its own thread; the stop operation it fires must be
// thread-safe and harmless to call more than once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/task_group.h"

namespace tessaro::cmd {

inline constexpr std::chrono::seconds kParentWatchInterval{1};

class ParentWatchdog {
 public:
  ParentWatchdog(int64_t parentPID, std::function<void()> stop, base::Duration interval,
                 std::function<int64_t()> currentParent);
  // Stops watching (without firing) and joins the watchdog's thread.
  ~ParentWatchdog();
  ParentWatchdog(const ParentWatchdog&) = delete;
  ParentWatchdog& operator=(const ParentWatchdog&) = delete;

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

// Watches `parentPID` at a 1 s cadence and calls `stop` once when the parent ID
// of this process is 1 or less or differs from it. Returns null, starting
// nothing, when `parentPID` is 1 or less, `stop` is empty or the parent
// cannot be watched. The watchdog lives as long as the returned object.
std::unique_ptr<ParentWatchdog> startParentWatchdog(int64_t parentPID, std::function<void()> stop,
                                                    base::Duration interval = kParentWatchInterval,
                                                    std::function<int64_t()> currentParent = nullptr);

}  // namespace tessaro::cmd
