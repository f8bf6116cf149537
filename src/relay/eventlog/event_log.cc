// The run log's ring, file and mirror.
#include "relay/eventlog/event_log.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "base/clock.h"
#include "relay/eventlog/log_file.h"

namespace tessaro::relay {

namespace {

constexpr const char* kFileProblemFormat = "日志文件 {} 无法写入（{}），日志只保留在内存中";

// "HH:MM:SS " in front of every message.
constexpr size_t kStampLength = 9;

const char* journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "<3>";
    case LogLevel::Warning:
      return "<4>";
    case LogLevel::Info:
      break;
  }
  return "<6>";
}

}  // namespace

std::string_view LogEntry::Message() const {
  std::string_view all(line);
  return all.size() >= kStampLength ? all.substr(kStampLength) : all;
}

std::string MirrorLine(const LogEntry& entry, bool journal) {
  if (!journal) return entry.line;
  const char* priority = journalPriority(entry.level);
  std::string out = priority;
  for (char c : entry.Message()) {
    out += c;
    // The journal would read the rest as a line of its own, without priority.
    if (c == '\n') out += priority;
  }
  return out;
}

EventLog::EventLog(std::string filePath, bool writeFile, Mirror mirror)
    : filePath_(std::move(filePath)), writeFile_(writeFile), mirror_(std::move(mirror)) {}

bool EventLog::Append(const std::string& message, LogLevel level) {
  std::string line = base::FormatLocalClock(base::WallNow()) + " " + message;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    if (lines_.size() > kEventLogLines) {
      lines_ = std::vector<std::string>(lines_.end() - kEventLogLines, lines_.end());
    }
  }
  bool problemChanged = false;
  std::string newProblem;
  if (writeFile_ && !filePath_.empty()) {
    std::string why = appendLogLineToFile(line, filePath_);
    std::string problem = why.empty() ? "" : fmt::format(kFileProblemFormat, filePath_, why);
    std::lock_guard<std::mutex> lock(mu_);
    if (problem != fileProblem_) {
      fileProblem_ = problem;
      problemChanged = true;
      newProblem = problem;
    }
  }
  // Said when it appears, not with every line that follows: through the
  // mirror (a warning in the journal) when there is one, else on standard
  // error.
  if (!newProblem.empty()) {
    if (mirror_) {
      mirror_(LogEntry{LogLevel::Warning, line.substr(0, kStampLength) + newProblem});
    } else {
      std::fprintf(stderr, "%s\n", newProblem.c_str());
    }
  }
  if (mirror_) mirror_(LogEntry{level, std::move(line)});
  return problemChanged;
}

std::string EventLog::FileProblem() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fileProblem_;
}

std::vector<std::string> EventLog::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::optional<std::string> EventLog::FileText() const {
  if (filePath_.empty()) return std::nullopt;
  return readLogFile(filePath_);
}

}  // namespace tessaro::relay
