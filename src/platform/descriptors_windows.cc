#include "platform/descriptors.h"

namespace tessaro::platform {

// Windows counts sockets against memory and the system's handle table, not a
// per-process ceiling a server could fit itself to.
uint64_t RaiseDescriptorLimit(uint64_t) { return 0; }

}  // namespace tessaro::platform
