#include <string>
#include <vector>

#include "cmd/tessaro/entry.h"
#include "cmd/tessaro/options.h"
#include "cmd/tessaro/process.h"
#include "cmd/tessaro/run.h"

int main(int argc, char** argv) {
  auto args = tessaro::cmd::programArguments(argc, argv);
  tessaro::cmd::prepareConsoleOutput(tessaro::cmd::runsInConsole(args));
  return tessaro::cmd::entryMain(args, tessaro::cmd::runModes);
}
