// Any bytes as config.json: a record or an error, and a record that is read
// back writes a file that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro::profile;
  auto cfg = DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) return 0;
  auto again = DecodeConfig(EncodeConfig(*cfg));
  if (!again || !(*again == *cfg)) std::abort();
  return 0;
}
