#include "discovery/console_limits.h"

#include "base/strings.h"

namespace tessaro::discovery {

ConsoleInfo CleanConsoleInfo(ConsoleInfo c) {
  c.HostID = base::CleanText(c.HostID, kMaxConsoleTextRunes);
  c.Name = base::CleanText(c.Name, kMaxConsoleTextRunes);
  if (c.Name.empty()) c.Name = c.IP;
  c.RunningAppName = base::CleanText(c.RunningAppName, kMaxConsoleTextRunes);
  return c;
}

void LimitConsoleList(std::vector<ConsoleInfo>& list) {
  if (list.size() > kMaxConsoles) list.resize(kMaxConsoles);
  for (auto& c : list) c = CleanConsoleInfo(std::move(c));
}

}  // namespace tessaro::discovery
