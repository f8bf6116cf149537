#include "cmd/tessaro/run.h"

#include <cstdio>

namespace tessaro::cmd {

int runModes(const Options& opts) {
  (void)opts;
  std::fputs("tessaro: the relay is not built yet; this build only answers --version and --help\n", stderr);
  return 1;
}

}  // namespace tessaro::cmd
