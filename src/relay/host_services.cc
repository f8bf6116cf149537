#include "relay/host_services.h"

#include "base/task_group.h"

namespace tessaro::relay {

void pinRelayThread(const std::string& name) { base::SetThreadName(name); }

// No sleep inhibitor is held yet: the platform package's keep-awake request
// takes this place once it exists.
void acquireStayAwake() {}
void releaseStayAwake() {}

}  // namespace tessaro::relay
