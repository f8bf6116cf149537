// extractSSDPHeaderLocation on arbitrary SSDP answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/upnp.h"

// Traps when the extracted location is longer than the whole answer, since a header value can only
// be part of it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loc = tessaro::network::extractSSDPHeaderLocation(text);
  if (loc.size() > size) __builtin_trap();
  return 0;
}
