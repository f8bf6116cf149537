// Any text as netsh's listing of inbound rules: an answer, never a crash; a
// listing that allows nothing for port 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tessaro::platform::FirewallRulesAllowPort(text, 49295, R"(C:\Tessaro\tessaro.exe)");
  if (tessaro::platform::FirewallRulesAllowPort(text, 0, "")) std::abort();
  return 0;
}
