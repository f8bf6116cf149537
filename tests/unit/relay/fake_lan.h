// A fake of the host queries a LAN scan, the wake tracker and a UPnP round
// go through (lanProbeHooks): it answers from its fields and records what
// it was asked, so that no probe leaves the machine.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "discovery/console_info.h"
#include "network/interfaces.h"
#include "relay/controlplane/control_plane.h"

namespace tessaro::relay::testing {

inline discovery::ConsoleInfo console(const std::string& id, const std::string& ip,
                                      const std::string& state) {
  discovery::ConsoleInfo c;
  c.HostID = id;
  c.Name = "PS5-" + id;
  c.IP = ip;
  c.Kind = "ps5";
  c.State = state;
  return c;
}

// LAN, scan and UPnP fakes that record what the relay asked for.
struct FakeLAN {
  std::mutex mu;
  std::optional<network::LANInfo> lan =
      network::LANInfo{"lab0", "192.168.50.2", "255.255.255.0", "192.168.50"};
  std::function<std::vector<discovery::ConsoleInfo>(const std::vector<std::string>&)> answer =
      [](const std::vector<std::string>&) { return std::vector<discovery::ConsoleInfo>{}; };
  std::vector<discovery::ConsoleInfo> subnetAnswer;
  std::vector<std::string> calls;  // "probe:<bind>:<ips>" and "subnet:<prefix>:<skip>"
  int upnpRounds = 0;
  int upnpSequence = 0;
  // Numbers each UPnP round in the order of other events; unset: not numbered.
  std::function<int()> sequence;

  lanProbeHooks hooks() {
    lanProbeHooks h;
    h.activeLAN = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return lan;
    };
    h.probeIPs =
        [this](const base::Context&, const discovery::Scanner& s,
               const std::vector<std::string>& ips) -> base::Result<std::vector<discovery::ConsoleInfo>> {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("probe:" + s.BindIP + ":" + base::Join(ips, ","));
      return answer(ips);
    };
    h.scanSubnet =
        [this](const base::Context&, const discovery::Scanner& s, const std::string& prefix,
               const std::set<std::string>& skip) -> base::Result<std::vector<discovery::ConsoleInfo>> {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("subnet:" + s.BindIP + ":" + prefix + ":" +
                      base::Join(std::vector<std::string>(skip.begin(), skip.end()), ","));
      return subnetAnswer;
    };
    h.configuredBindInterface = [] { return std::string(); };
    h.setupUPnP = [this](const base::Context&, const network::LANInfo&, const std::vector<std::string>&,
                         int) {
      std::lock_guard<std::mutex> lock(mu);
      ++upnpRounds;
      if (sequence) upnpSequence = sequence();
      network::UPnPResult r;
      r.FriendlyName = "  Fake   Router  ";
      return r;
    };
    return h;
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

}  // namespace tessaro::relay::testing
