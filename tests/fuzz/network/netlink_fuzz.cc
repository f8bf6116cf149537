// The rtnetlink address dump reader on arbitrary kernel buffers.
#include <cstddef>
#include <cstdint>

#include "network/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessaro::network::IPv6AddressFlags out;
  bool failed = false;
  (void)tessaro::network::parseAddressDumpChunk({data, size}, out, failed);
  return 0;
}
