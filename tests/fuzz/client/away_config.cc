// Any text as the away client's configuration file, and as a forward of
// each kind. A configuration that decodes encodes to a text that decodes to
// the same forwards.
#include "client/away_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cfg = client::DecodeAwayConfig(text)) {
    auto again = client::DecodeAwayConfig(client::EncodeAwayConfig(*cfg));
    if (!again || again->Forwards.size() != cfg->Forwards.size() || again->Link != cfg->Link) std::abort();
  }
  for (auto kind : {client::ForwardKind::TCP, client::ForwardKind::UDP, client::ForwardKind::SOCKS}) {
    (void)client::ParseForward(kind, text);
  }
  return 0;
}
