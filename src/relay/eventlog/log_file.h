// The relay's log file on disk (log_file_<system>.cc): one line appended at a
// time and the file read back for the support report. Both calls are
// thread-safe; appends of one process are serialised by a process-wide lock,
// so a trim never races an append.
#pragma once

#include <optional>
#include <string>

namespace tessaro::relay {

// Appends one line to the log file, first cutting a file above 512 KiB to
// its last 256 KiB in place. Neither the file nor a rewrite follows a
// symlink; a new file is created 0600 (its directory 0700) and existing
// modes are left alone. Errors are ignored.
void appendLogLineToFile(const std::string& line, const std::string& path);
// The log file's content (at most its last MiB), without following a
// symlink; nothing when it is missing or not a regular file.
std::optional<std::string> readLogFile(const std::string& path);

}  // namespace tessaro::relay
