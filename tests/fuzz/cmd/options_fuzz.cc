// Command lines of any bytes: arguments are separated by NUL bytes. The parser,
// the memory-limit syntax and the start-up settings must give a value or an
// error, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/tessaro/memlimit.h"
#include "cmd/tessaro/options.h"
#include "cmd/tessaro/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += char(data[i]);
    }
  }
  auto parsed = tessaro::cmd::parseOptions(args);
  if (parsed.has_value()) {
    const auto& o = parsed->options;
    (void)tessaro::cmd::parseMemLimitBytes(o.memLimit, o.lowMem);
    tessaro::cmd::Settings s = tessaro::cmd::normaliseOptions(o);
    (void)tessaro::cmd::parseServiceLists(o, s);
  }
  for (const auto& a : args) {
    (void)tessaro::cmd::parseMemLimitBytes(a, false);
    (void)tessaro::cmd::parseMemLimitBytes(a, true);
  }
  return 0;
}
