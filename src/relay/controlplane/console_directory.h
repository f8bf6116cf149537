// ConsoleDirectory keeps the relay's list of LAN consoles: the scans that
// keep it fresh (the known and static addresses probed, or the whole subnet
// swept), and the tracking of a console just woken until it reports ready,
// during which a scan that misses it keeps it listed. It owns the list, the
// wake deadlines and the tracking task's cancel, all under its own lock,
// which is never held while it calls its host or a probe. Every call is
// thread-safe; the relay may call it with its own lock held (the relay's
// lock is taken before the directory's, never after).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "discovery/console_info.h"
#include "relay/controlplane/control_plane.h"

namespace tessaro::relay {

// What the directory asks of the relay. Each call is made with no lock of
// the directory held and may take the relay's.
class ConsoleHost {
 public:
  virtual ~ConsoleHost() = default;
  struct RunFacts {
    bool running = false;
    bool loopbackOnly = false;  // loopback runs track no wake-up
    base::ContextPtr stop;      // the run's stop signal; empty when stopped
  };
  virtual RunFacts ConsoleRunFacts() = 0;
  // The list changed; notify also tells the user at once.
  virtual void ConsolesChanged(bool notify) = 0;
  virtual void ConsoleLog(const std::string& message) = 0;
};

class ConsoleDirectory {
 public:
  struct Options {
    std::vector<std::string> staticIPs;  // checked private addresses, probed at every scan
    uint16_t discoveryPort = 0;          // 0: the consoles' own port
    lanProbeHooks hooks = systemLANProbeHooks();
    std::vector<base::Duration> wakeTrackerDelays;  // empty: the production schedule
    std::function<base::MonoTime()> now = base::MonoNow;
  };
  // tasks runs the wake tracker; the relay waits for it on stop.
  ConsoleDirectory(ConsoleHost& host, controlTaskSet& tasks, Options options);
  ConsoleDirectory(const ConsoleDirectory&) = delete;
  ConsoleDirectory& operator=(const ConsoleDirectory&) = delete;

  std::vector<discovery::ConsoleInfo> Hosts() const;
  bool Empty() const;
  // The address of the listed console with this host ID (any letter case).
  std::optional<std::string> AddressOf(const std::string& hostID) const;
  const std::vector<std::string>& StaticIPs() const { return staticIPs_; }
  uint16_t DiscoveryPort() const { return discoveryPort_; }

  // A scan: the listed and static addresses probed (full: the subnet swept),
  // the list replaced unless the probe failed; consoles missed while their
  // wake-up is recent stay.
  void Scan(bool full);
  // A console was woken: watched until it is ready or its time is up.
  void TrackWake(const std::string& ip, const std::string& hostID);
  // Wake deadlines still running (by address and by ID).
  size_t WakeDeadlines() const;
  // The end (or start) of a run: the tracking stops and the deadlines go.
  void EndRun();

  // Test seams, set before use.
  void SetHooks(lanProbeHooks hooks);
  void SetWakeTrackerDelays(std::vector<base::Duration> delays);

 private:
  void merge(const discovery::ConsoleInfo& host);
  void clearWakeDeadlineLocked(const std::string& ip, const std::string& hostID);
  bool hasActiveWakeDeadlineLocked(const std::string& ip, const std::string& hostID,
                                   base::MonoTime now) const;
  void trackerTask(base::ContextPtr ctx, base::CancelFunc cancel, std::string ip, std::string hostID);
  lanProbeHooks hooks() const;

  ConsoleHost& host_;
  controlTaskSet& tasks_;
  const std::vector<std::string> staticIPs_;
  const uint16_t discoveryPort_;
  const std::function<base::MonoTime()> now_;

  mutable std::mutex mu_;
  std::vector<discovery::ConsoleInfo> hosts_;
  std::map<std::string, base::MonoTime> wakeDeadlines_;
  base::CancelFunc trackCancel_;
  lanProbeHooks hooks_;
  std::vector<base::Duration> trackerDelays_;
};

}  // namespace tessaro::relay
