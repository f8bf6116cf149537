// The support report a user downloads and shares: a ten-line header on the
// relay and its network, then the tail of the run log, redacted
// (redact.h) so that it can be shared without handing out access to the
// home. A pure function of its inputs, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "relay/diagnostics/snapshot.h"

namespace tessaro::relay {

struct SupportReportInput {
  relay::Snapshot Snapshot;             // its Logs stand in for a missing log file
  std::optional<std::string> LogFile;   // the log file's content, if it could be read
  std::vector<std::string> SignalURLs;  // settings whose every address form is removed
  base::WallTime ExportedAt{};          // shown in local time
};

std::string FormatSupportReport(const SupportReportInput& in);

}  // namespace tessaro::relay
