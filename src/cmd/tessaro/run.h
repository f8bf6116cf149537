// The run modes of tessaro, entered once the options are parsed and the memory
// settings, port lists and presets are in place.
#pragma once

#include "cmd/tessaro/options.h"

namespace tessaro::cmd {

// Runs the selected mode and returns the process exit status.
int runModes(const Options& opts);

}  // namespace tessaro::cmd
