// parseServices on arbitrary device descriptions; the first line of the
// input is the description URL, so URL resolution is fuzzed too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view url =
      nl == std::string_view::npos ? "http://192.168.1.1:5000/rootDesc.xml" : text.substr(0, nl);
  std::string_view desc = nl == std::string_view::npos ? text : text.substr(nl + 1);
  for (const auto& s : tessaro::network::parseServices(desc, url)) {
    if (s.ServiceType.empty() || s.ControlURL.empty()) __builtin_trap();
  }
  return 0;
}
