// The process entry: options, help and version, memory settings, port and
// preset lists, then the run modes. Output goes to the given streams so the
// whole path can be driven from tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tessaro/memlimit.h"
#include "cmd/tessaro/options.h"
#include "cmd/tessaro/settings.h"

namespace tessaro::cmd {

// The run modes, entered with the options and their settings; returns the
// exit status.
using RunModesFunc = int (*)(const Options& opts, const Settings& settings);

// Runs tessaro with `args` (without the program name) and returns the exit
// status. Help, version and every bad option end here; everything else goes on
// to `runModes`.
int entryMain(const std::vector<std::string>& args, RunModesFunc runModes, std::FILE* out = stdout,
              std::FILE* err = stderr);

// Applies the memory settings and parses the port and preset lists into
// `settings`. Prints the failure message to `err` and returns false on a bad
// value. The returned ceiling (null when none is set) must outlive the run.
bool prepareStartup(const Options& opts, Settings& settings, std::FILE* err,
                    std::unique_ptr<MemoryCeiling>& ceiling);

}  // namespace tessaro::cmd
