// Writes the application icon at every size into <dir>/icons/hicolor/, for
// the install rules: tessaro-write-icons <dir>
#include <cstdio>

#include "cmd/tessaro/desktop_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tessaro-write-icons <dir>\n", stderr);
    return 2;
  }
  auto written = tessaro::cmd::writeAppIcons(argv[1]);
  if (!written) {
    std::fprintf(stderr, "tessaro-write-icons: %s\n", written.error().Message().c_str());
    return 1;
  }
  return 0;
}
