#include <string>

#include "base/task_group.h"
#include "platform/realtime.h"

// Windows: the thread is named for debuggers and tools; its former name is
// not readable through the thread library, so the release names it after the
// process's default ("tessaro").

namespace tessaro::platform {

std::function<void()> PinRealtimeThread(std::string_view name) {
  base::SetThreadName(std::string(name));
  return [] { base::SetThreadName("tessaro"); };
}

}  // namespace tessaro::platform
