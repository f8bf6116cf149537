// redactSensitiveText over arbitrary log text and signal URL settings. The
// first byte splits the input: the text, then up to two settings separated
// by a zero byte. Beyond staying total and linear, no pairing link may keep
// any of its payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/diagnostics/redact.h"

namespace {

bool isPayloadChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t textLen = (size_t(data[0]) * in.size()) / 255;
  std::string text = in.substr(0, textLen);
  std::string rest = in.substr(textLen);
  std::vector<std::string> settings;
  size_t zero = rest.find('\0');
  settings.push_back(rest.substr(0, zero));
  if (zero != std::string::npos) settings.push_back(rest.substr(zero + 1));

  std::string out = tessaro::relay::redactSensitiveText(text, settings);
  const std::string link = "bellwyn://relay?d=";
  for (size_t at = out.find(link); at != std::string::npos; at = out.find(link, at + 1)) {
    size_t next = at + link.size();
    if (next < out.size() && isPayloadChar(out[next])) __builtin_trap();
  }
  return 0;
}
