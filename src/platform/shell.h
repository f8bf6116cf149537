// Opening documents and URLs through the desktop: xdg-open, started with an
// argument vector (never through a shell) and not waited for. Safe from any
// thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaro::platform {

enum class ShowMode { Normal, Hidden };

// Starts argv[0] (looked up in PATH) with the arguments; returns once it runs.
using Launcher = std::function<base::Status(const std::vector<std::string>& argv)>;

// Starts a program in the background and reaps it when it ends.
base::Status SpawnDetached(const std::vector<std::string>& argv);

// Verb "open" (or empty) hands `file` to xdg-open. Other verbs, parameters and
// a file that would read as an option are refused. The show mode is left to
// the desktop.
base::Status shellExecute(std::string_view verb, std::string_view file, std::string_view params,
                          ShowMode show);
base::Status shellExecuteWith(const Launcher& launch, std::string_view verb, std::string_view file,
                              std::string_view params, ShowMode show);

}  // namespace tessaro::platform
