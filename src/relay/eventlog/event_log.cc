#include "relay/eventlog/event_log.h"

#include <utility>

#include "base/clock.h"
#include "relay/eventlog/log_file.h"

namespace tessaro::relay {

EventLog::EventLog(std::string filePath, bool writeFile, Mirror mirror)
    : filePath_(std::move(filePath)), writeFile_(writeFile), mirror_(std::move(mirror)) {}

void EventLog::Append(const std::string& message) {
  std::string line = base::FormatLocalClock(base::WallNow()) + " " + message;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    if (lines_.size() > kEventLogLines) {
      lines_ = std::vector<std::string>(lines_.end() - kEventLogLines, lines_.end());
    }
  }
  if (writeFile_ && !filePath_.empty()) appendLogLineToFile(line, filePath_);
  if (mirror_) mirror_(line);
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
