/*
 * Readies the console before anything is printed, then returns entryMain's status as the process's
 * own.
 */
#include <string>
#include <vector>

#include "cmd/tessaro/entry.h"
#include "cmd/tessaro/process.h"
#include "cmd/tessaro/run.h"

int main(int argc, char** argv) {
  tessaro::cmd::prepareConsoleOutput();
  return tessaro::cmd::entryMain(tessaro::cmd::programArguments(argc, argv), tessaro::cmd::runModes);
}
