// Any text as the signaling setting: normalising never crashes, yields at most
// four URLs, and normalising its own output again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "profile/signal_url.h"
#include "profile/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro::profile;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)DisplaySignalHost(text);
  (void)ParseURL(text);
  auto urls = NormalizeSignalURLs(text);
  if (!urls) return 0;
  if (urls->URLs.size() > kMaxSignalURLs) std::abort();
  if (urls->Disabled) return 0;
  auto again = NormalizeSignalURLs(tessaro::base::Join(urls->URLs, ","));
  if (!again || again->URLs != urls->URLs) std::abort();
  return 0;
}
