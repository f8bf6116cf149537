#include "platform/realtime.h"

// Windows: the hint does nothing, and neither does its release; the
// system's own scheduling serves the packet threads.

namespace tessaro::platform {

std::function<void()> PinRealtimeThread(std::string_view name) {
  (void)name;
  return [] {};
}

void TightenTimerSlack() {}

}  // namespace tessaro::platform
