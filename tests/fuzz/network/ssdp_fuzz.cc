// extractSSDPHeaderLocation on arbitrary SSDP answers, and the LAN check of
// the location it finds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loc = tessaro::network::extractSSDPHeaderLocation(text);
  if (loc.size() > size) __builtin_trap();
  static const auto scope = tessaro::network::RouterScopeFor(
      {"eth0", "192.168.1.20", "255.255.255.0", "192.168.1"}, {"192.168.1.1"}, {"2001:db8:1:2::20"});
  (void)scope.AcceptsURL(loc);
  (void)scope.AcceptsURL(text);
  (void)tessaro::network::UsableExternalIPv4(text);
  return 0;
}
