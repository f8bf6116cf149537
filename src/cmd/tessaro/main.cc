#include <cstdio>
#include <cstring>

#include "buildinfo/buildinfo.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::printf("%s\n", tessaro::buildinfo::RecordJSON().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "tessaro: the relay is not built yet\n");
  return 1;
}
