// EventLog is the relay's run log: every line is stamped with the local
// clock, kept in a ring of the newest kEventLogLines, appended to the log
// file (when the log has one and may write it) and shown to the mirror. It
// owns the ring and its own lock; the file is written through log_file.h
// under that file's process-wide lock. Every call is thread-safe and none
// calls back into its caller except the mirror, which runs on the appending
// task with no lock of the log held.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::relay {

inline constexpr size_t kEventLogLines = 240;

class EventLog {
 public:
  using Mirror = std::function<void(const std::string& line)>;

  // filePath: the log file, empty for none. writeFile false keeps the lines
  // out of the file (loopback runs) while FileText still reads what is
  // there. mirror may be empty.
  EventLog(std::string filePath, bool writeFile, Mirror mirror);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Adds "HH:MM:SS message" to the ring, the file and the mirror. When the
  // file stops or starts taking lines again, FileProblem changes, a new
  // problem is said once on standard error, and true is returned.
  bool Append(const std::string& message);
  // Why the log file takes no lines ("日志文件 … 无法写入（reason），…"), or
  // empty while it does (or before the first line).
  std::string FileProblem() const;
  // The ring, oldest line first.
  std::vector<std::string> Lines() const;
  // The log file's content as readLogFile gives it; nothing without a file.
  std::optional<std::string> FileText() const;
  const std::string& FilePath() const { return filePath_; }

 private:
  const std::string filePath_;
  const bool writeFile_;
  const Mirror mirror_;

  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::string fileProblem_;         // guarded by mu_
};

}  // namespace tessaro::relay
