#include <string>
#include <vector>

#include "cmd/tessaro/entry.h"
#include "cmd/tessaro/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tessaro::cmd::entryMain(args, tessaro::cmd::runModes);
}
