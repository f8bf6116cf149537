#include "platform/service_notify.h"

// Windows: the program does not run under a service manager that takes such
// messages, so there is none to tell and every call does nothing.

namespace tessaro::platform {

bool notifyServiceReady(std::string_view status) {
  (void)status;
  return false;
}

bool notifyServiceStopping() { return false; }

}  // namespace tessaro::platform
