// File helpers for the few files tessaro writes outside its configuration
// store (the ready file, the autostart entry): directory creation with a mode,
// whole-file replacement that never leaves a half-written file behind, and
// path joining. Paths are UTF-8 on every system: on Windows they never pass
// through std::filesystem's narrow strings (the ANSI code page there), only
// through the wide ones. Stateless; safe from any thread (two writers of one
// path: the last rename wins).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::platform {

// An error "<op> <path>: <system message>" for the errno value `err`.
base::Error SysError(std::string_view op, std::string_view path, int err);

// The value of environment variable `name`, empty when it is unset.
std::string EnvValue(const char* name);

// Creates `dir` and every missing parent with `mode` (less the umask). An
// existing directory is success; an existing non-directory is an error.
base::Status MkdirAll(const std::string& dir, mode_t mode);

// Writes `data` to a new temporary file beside `path` whose name starts with
// `tempPrefix`, gives it `mode`, flushes it to disk and renames it over
// `path`. On any failure the temporary file is removed and `path` is unchanged.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             std::string_view tempPrefix);

// `dir` and `name` joined with the system's separator (`name` alone when
// `dir` is empty).
std::string JoinPath(std::string_view dir, std::string_view name);

// The directory part of `path`, empty when it has none.
std::string DirName(std::string_view path);

}  // namespace tessaro::platform
