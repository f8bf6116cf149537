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

}  // namespace

EventLog::EventLog(std::string filePath, bool writeFile, Mirror mirror)
    : filePath_(std::move(filePath)), writeFile_(writeFile), mirror_(std::move(mirror)) {}

bool EventLog::Append(const std::string& message) {
  std::string line = base::FormatLocalClock(base::WallNow()) + " " + message;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    if (lines_.size() > kEventLogLines) {
      lines_ = std::vector<std::string>(lines_.end() - kEventLogLines, lines_.end());
    }
  }
  bool problemChanged = false;
  if (writeFile_ && !filePath_.empty()) {
    std::string why = appendLogLineToFile(line, filePath_);
    std::string problem = why.empty() ? "" : fmt::format(kFileProblemFormat, filePath_, why);
    std::lock_guard<std::mutex> lock(mu_);
    if (problem != fileProblem_) {
      fileProblem_ = problem;
      problemChanged = true;
      // Said when it appears, not with every line that follows.
      if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    }
  }
  if (mirror_) mirror_(line);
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
