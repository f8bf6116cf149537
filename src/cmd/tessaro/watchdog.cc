/*
 * Polls the parent process ID on a background task until it no longer matches, then fires the stop
 * operation once and ends. The factory screens the arguments and fills in the default reader; the
 * destructor cancels the context the loop waits on before it joins.
 */
#include "cmd/tessaro/watchdog.h"

#include <utility>

#include "cmd/tessaro/process.h"

namespace tessaro::cmd {

ParentWatchdog::ParentWatchdog(int64_t parentPID, std::function<void()> stop, base::Duration interval,
                               std::function<int64_t()> currentParent) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  tasks_.Go("parent-watchdog", [ctx = ctx_, parentPID, stop = std::move(stop), interval,
                                currentParent = std::move(currentParent)] {
    // The wait is both pause and exit test: true leaves without firing. The first reading comes
    // one interval after the start.
    while (!ctx->WaitFor(interval)) {
      int64_t now = currentParent();
      if (now <= 1 || now != parentPID) {
        stop();
        return;
      }
    }
  });
}

ParentWatchdog::~ParentWatchdog() {
  cancel_();
  tasks_.Wait();
}

std::unique_ptr<ParentWatchdog> startParentWatchdog(int64_t parentPID, std::function<void()> stop,
                                                    base::Duration interval,
                                                    std::function<int64_t()> currentParent) {
  if (parentPID <= 1 || !stop) return nullptr;
  if (!currentParent) currentParent = parentReading(parentPID);
  if (!currentParent) return nullptr;
  return std::make_unique<ParentWatchdog>(parentPID, std::move(stop), interval, std::move(currentParent));
}

}  // namespace tessaro::cmd
