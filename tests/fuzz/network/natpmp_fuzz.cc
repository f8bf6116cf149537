// ParseNATPMPResponse on arbitrary datagrams.
#include <cstddef>
#include <cstdint>

#include "network/natpmp.h"

// Traps when an accepted reply is under 12 bytes, has an opcode other than the two accepted here,
// or is a UDP mapping under 16 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro::network;
  auto r = ParseNATPMPResponse({data, size});
  if (r && (size < 12 || (r->opcode != kNATPMPOpPublicAddress && r->opcode != kNATPMPOpMapUDP) ||
            (r->opcode == kNATPMPOpMapUDP && size < 16)))
    __builtin_trap();
  (void)NATPMPResultText(size > 1 ? uint16_t((data[0] << 8) | data[1]) : 0);
  return 0;
}
