// The ceiling on the descriptors (sockets and files) this process may hold,
// for servers that fit their connection caps to it. Stateless; safe from any
// thread.
#pragma once

#include <cstdint>

namespace tessaro::platform {

// Raises the process's ceiling towards `want` as far as the system allows,
// then returns it; 0 when the system sets no ceiling of this kind.
uint64_t RaiseDescriptorLimit(uint64_t want);

}  // namespace tessaro::platform
