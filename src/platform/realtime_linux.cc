#include <pthread.h>
#include <sys/prctl.h>

#include <string>

#include "base/task_group.h"
#include "platform/realtime.h"

namespace tessaro::platform {

namespace {

// The kernel keeps 15 bytes of a thread name plus the terminator.
constexpr size_t kThreadNameBuffer = 16;

}  // namespace

std::function<void()> PinRealtimeThread(std::string_view name) {
  char previous[kThreadNameBuffer] = {};
  bool known = pthread_getname_np(pthread_self(), previous, sizeof previous) == 0;
  base::SetThreadName(std::string(name));
  if (!known) return [] {};
  return [previous = std::string(previous)] { base::SetThreadName(previous); };
}

void TightenTimerSlack() { (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); }

// Linux's timers end on time without asking.
void SetFineTimers(bool) {}

}  // namespace tessaro::platform
