// Any text as a pairing link: a payload or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tessaro::profile::DecodePairingURL(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
