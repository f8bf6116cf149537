// tagValue, hasFault and faultCode on arbitrary SOAP answers; the first byte
// picks a tag name so that prefixes, empty names and odd names are covered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro::network;
  static constexpr std::string_view kNames[] = {"errorCode", "NewExternalIPAddress",      "friendlyName", "",
                                                "a",         "NewPortMappingDescription", "URLBase",      "<",
                                                "/"};
  if (size == 0) return 0;
  std::string_view name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto v = tagValue(name, text);
  if (v.size() > text.size()) __builtin_trap();
  (void)hasFault(text);
  (void)faultCode(text);
  return 0;
}
