// EventLog is the relay's run log: every line is stamped with the local
// clock, kept in a ring of the newest kEventLogLines, appended to the log
// file (when the log has one and may write it) and shown to the mirror with
// its level. The ring and the file hold "HH:MM:SS message" alone; the level
// only reaches the mirror, which hands it on to the journal. It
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
#include <string_view>
#include <vector>

namespace tessaro::relay {

inline constexpr size_t kEventLogLines = 240;

// How much a line matters to whoever reads the journal: a failure that stops
// the relay or a feature, a fault the relay works around or retries, or news.
enum class LogLevel { Error, Warning, Info };

struct LogEntry {
  LogLevel level = LogLevel::Info;
  std::string line;  // "HH:MM:SS message"
  // The message without its stamp.
  std::string_view Message() const;
};

// The entry as one stream line (no line feed): the stamped line for a
// terminal or file; for the journal, which stamps lines itself, the message
// behind its syslog priority ("<3>" error, "<4>" warning, "<6>" info), each
// line of a message that holds line feeds prefixed alike.
std::string MirrorLine(const LogEntry& entry, bool journal);

class EventLog {
 public:
  using Mirror = std::function<void(const LogEntry& entry)>;

  // filePath: the log file, empty for none. writeFile false keeps the lines
  // out of the file (loopback runs) while FileText still reads what is
  // there. mirror may be empty.
  EventLog(std::string filePath, bool writeFile, Mirror mirror);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Adds "HH:MM:SS message" to the ring and the file, and the entry with
  // its level to the mirror. When the file stops or starts taking lines
  // again, FileProblem changes, a new problem is said once (to the mirror as
  // a warning, or on standard error without one), and true is returned.
  bool Append(const std::string& message, LogLevel level = LogLevel::Info);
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
