// The run modes of tessaro, entered once the options are parsed and the memory
// settings, port lists and presets are in place: the start-up order, the
// headless loop and the ordered shutdown.
#pragma once

#include <string>

#include "base/context.h"
#include "cmd/tessaro/options.h"
#include "cmd/tessaro/settings.h"

namespace tessaro::relay {
class RelayServer;
}

namespace tessaro::cmd {

// Runs the selected mode and returns the process exit status.
int runModes(const Options& opts, const Settings& settings);

// Prints the running line, the console address (when one is given), the
// pairing link and its QR code, then waits for the stop signal, SIGINT or
// SIGTERM.
int runHeadless(relay::RelayServer& relay, const std::string& consoleBaseURL, bool openBrowser,
                const base::ContextPtr& stop);

// The QR code of `text` at the lowest error-correction level as text, two
// module rows per line in half-block characters, with a four-module quiet
// zone; empty when the text cannot be encoded.
std::string renderQRText(const std::string& text);

}  // namespace tessaro::cmd
