// The relay's log file on disk (log_file_<system>.cc): one line appended at a
// time and the file read back for the support report. Both calls are
// thread-safe; appends of one process are serialised by a process-wide lock,
// so a trim never races an append.
#pragma once

#include <optional>
#include <string>

namespace tessaro::relay {

// Appends one line to the log file, first cutting a file above 512 KiB to
// its last 256 KiB in place. Neither the file, nor its directory, nor a
// rewrite follows a symlink; a new file is created 0600 (its directory 0700)
// and existing modes are left alone. Returns why the file took no line (one
// of the texts below, or the system's error when it cannot be opened), or
// nothing; a failed write of an opened file is not reported.
inline constexpr const char* kLogFileIsLinkText = "日志文件是符号链接，已拒绝写入";
inline constexpr const char* kLogDirIsLinkText = "日志目录是符号链接，已拒绝写入";
inline constexpr const char* kLogFileNotRegularText = "日志文件不是普通文件，已拒绝写入";
std::string appendLogLineToFile(const std::string& line, const std::string& path);
// The log file's content (at most its last MiB), without following a
// symlink; nothing when it is missing or not a regular file.
std::optional<std::string> readLogFile(const std::string& path);

}  // namespace tessaro::relay
