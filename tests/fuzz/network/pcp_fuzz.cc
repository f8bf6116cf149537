// ParsePCPMapResponse on arbitrary datagrams.
#include <cstddef>
#include <cstdint>

#include "network/pcp.h"

// Traps if an accepted reply is shorter than a map message, or its address text is empty or over
// 39 characters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro::network;
  auto r = ParsePCPMapResponse({data, size});
  if (r && (size < kPCPMapMessageSize || r->externalIP.empty() || r->externalIP.size() > 39))
    __builtin_trap();
  (void)PCPResultText(size > 0 ? data[0] : 0);
  return 0;
}
