#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include "platform/realtime.h"

// Windows: the hint does nothing, and neither does its release; the
// system's own scheduling serves the packet threads. The fine timers are the
// multimedia timer period of 1 ms.

namespace tessaro::platform {

std::function<void()> PinRealtimeThread(std::string_view name) {
  (void)name;
  return [] {};
}

void TightenTimerSlack() {}

void SetFineTimers(bool on) {
  if (on)
    timeBeginPeriod(1);
  else
    timeEndPeriod(1);
}

}  // namespace tessaro::platform
