// Timing of one probe, for lab drivers that measure what a probe does on the
// wire. Internal: product callers use Scanner::ProbeIPs, which records nothing.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "discovery/console_info.h"
#include "discovery/scanner.h"

namespace tessaro::discovery {

struct ProbeTrace {
  struct Round {
    base::MonoTime sendStart, sendEnd;  // the back-to-back burst of search datagrams
    int sent = 0;                       // sends the socket accepted
    int failed = 0;
  };
  std::vector<Round> rounds;
  base::MonoTime start, collectEnd, end;  // collectEnd: before the round-trip phase
  int roundTripAnswers = 0;
};

// The addresses ScanSubnet probes: prefix.1 .. prefix.254 less the skip set.
std::vector<std::string> subnetCandidates(std::string_view prefix, const std::set<std::string>& skip);

base::Result<std::vector<ConsoleInfo>> probeIPsTraced(const Scanner& s, const base::Context& ctx,
                                                      const std::vector<std::string>& ips, ProbeTrace* trace);

}  // namespace tessaro::discovery
