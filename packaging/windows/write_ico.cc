// Writes the application icon file (every size, as the program draws it) for
// the Windows program's resources. Built for the build machine itself by the
// Windows tree and run there: write_ico <file>
#include <cstdio>
#include <string>

#include "cmd/tessaro/desktop_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_ico <file>\n", stderr);
    return 2;
  }
  std::string ico = tessaro::cmd::renderAppIconICO();
  if (ico.empty()) {
    std::fputs("write_ico: the icon could not be drawn\n", stderr);
    return 1;
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "write_ico: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
