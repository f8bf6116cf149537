// The release self-test: a complete relay and web console built in a
// throw-away directory, bound to loopback only and without side effects on
// the host, checked over real HTTP (page, state API with its commit header,
// pairing QR image) and torn down again. Runs on the calling thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tessaro::cmd {

// The first failed check as an error, or success. `platformOption` is the
// platform option's text as given on the command line.
base::Status runSelfTest(const std::string& platformOption);

}  // namespace tessaro::cmd
