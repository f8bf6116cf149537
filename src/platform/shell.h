// Opening documents and URLs through the desktop (xdg-open on Linux, the
// shell's open on Windows), started with an argument vector (never through a
// shell) and not waited for. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace tessaro::platform {

enum class ShowMode { Normal, Hidden };

// Starts argv[0] (looked up in PATH) with the arguments; returns once it runs.
using Launcher = std::function<base::Status(const std::vector<std::string>& argv)>;

// Starts a program in the background and reaps it when it ends.
base::Status SpawnDetached(const std::vector<std::string>& argv);

// Verb "open" (or empty) hands `file` to xdg-open. Other verbs, parameters and
// a file that would read as an option are refused. The show mode is left to
// the desktop.
// Ok when a request asks only for what every platform's opener does: the
// open verb (or none), no parameters, and one target that cannot be read as
// an option.
inline base::Status checkOpenRequest(std::string_view verb, std::string_view file, std::string_view params) {
  if (!verb.empty() && verb != "open")
    return base::Err(base::Errorf("unsupported shell verb {}", base::Quote(verb)));
  if (!params.empty()) return base::Err("the open verb takes no parameters");
  if (file.empty()) return base::Err("nothing to open");
  if (file[0] == '-')
    return base::Err(base::Errorf("refusing to open {}: it would be read as an option", base::Quote(file)));
  return base::Ok();
}

base::Status shellExecute(std::string_view verb, std::string_view file, std::string_view params,
                          ShowMode show);
base::Status shellExecuteWith(const Launcher& launch, std::string_view verb, std::string_view file,
                              std::string_view params, ShowMode show);

}  // namespace tessaro::platform
