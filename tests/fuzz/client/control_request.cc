// Any bytes as a request line on the away client's control socket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tessaro::client::ParseControlRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
