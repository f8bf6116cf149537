// The file operations of the configuration store: bounded reads, directory
// creation and atomic replacement, and the few facts of the machine the store
// needs. Each system has a file of its own (file_io_linux.cc,
// file_io_windows.cc). Internal to the package; stateless.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::profile {

// "<op> <path>: <system message>" for the errno value `err`.
base::Error PathError(std::string_view op, std::string_view path, int err);

// The whole content of a regular file of at most `limit` bytes. Anything
// else (missing, a directory, a device or pipe, a longer file) is an error;
// the call never blocks on a special file.
base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit);

// Creates `dir` and its missing parents with `mode`; existing directories are
// left as they are.
base::Status MakeDirs(const std::string& dir, mode_t mode);

// Writes `data` to `path` + ".tmp" (replacing any old one) with exactly
// `mode`, flushes it, and renames it over `path`. On failure the temporary
// file is gone and `path` is untouched.
base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// The directory part of `path` ("." when there is none).
std::string DirName(const std::string& path);

// What is at `path`: `present` when anything is there (a link counts, even
// one that leads nowhere); `regular` and `size` for a regular file, a link
// followed. Nothing there is no error; a path that cannot be examined (no
// permission, an I/O error) is.
struct PathInfo {
  bool present = false;
  bool regular = false;
  uint64_t size = 0;
};
base::Result<PathInfo> InspectPath(const std::string& path);

// True when `path` itself (a link is not followed) is a link or a non-empty
// regular file: something worth keeping a copy of.
bool WorthKeeping(const std::string& path);

// Renames `from` to `to`, replacing a file at `to`.
base::Status RenameReplacing(const std::string& from, const std::string& to);

// The machine's name as the system reports it; empty when unknown.
std::string MachineHostName();

// "linux" or "windows": the platform this program was built for.
std::string_view BuildPlatformToken();

}  // namespace tessaro::profile
