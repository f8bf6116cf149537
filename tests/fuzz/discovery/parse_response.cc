// Discovery replies arrive from anything on the LAN: every byte string must
// give a reply or none, never a crash or an out-of-bounds read. The phone's
// MAC and credential texts go through the same treatment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strings.h"
#include "discovery/console_limits.h"
#include "discovery/scanner.h"
#include "discovery/wake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro::discovery;
  tessaro::base::ByteView bytes(data, size);
  if (auto r = ParseResponse(bytes)) {
    // Accessors and inference walk the header map the parser built.
    (void)r->HostID();
    (void)r->HostName();
    (void)r->RunningAppName();
    (void)r->State();
    (void)r->InferredKind("");
    (void)r->InferredKind("ps4");
    if (r->StatusLine.empty() || r->StatusCode < 0) __builtin_trap();
    // What is kept of the reply is clean and bounded.
    ConsoleInfo c;
    c.IP = "192.168.1.2";
    c.Name = r->HostName();
    c.HostID = r->HostID();
    c.RunningAppName = r->RunningAppName();
    c = CleanConsoleInfo(c);
    for (const auto& t : {c.Name, c.HostID, c.RunningAppName}) {
      if (tessaro::base::RuneCount(t) > kMaxConsoleTextRunes || !tessaro::base::ValidUTF8(t))
        __builtin_trap();
      for (unsigned char ch : t) {
        if (ch < 0x20 || ch == 0x7F) __builtin_trap();
      }
    }
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto mac = ParseMAC(text)) {
    if (FormatMAC(*mac).size() != 17 || BuildWOLMagicPacket(*mac).size() != 102) __builtin_trap();
  }
  (void)WakeupCredential(text);
  (void)IsUsableSourceIP(text);
  (void)IPSortKey(text);
  return 0;
}
