// Reachability keeps the relay's picture of where a phone can reach it: the
// full refresh (sockets, STUN over the relay's own IPv4 socket, the router's
// UPnP round, the host firewall) and the light one (sockets and LAN address
// only), the port mappings and their lease upkeep, and the maintenance task
// that runs them on a tick and after a relay socket broke. It owns the
// bookkeeping of those rounds (what the last UPnP round saw, when the facts
// were last refreshed, the mappings held, the recovery signal); the facts
// themselves (NetworkFacts) stay with the owner under its lock, since the
// data plane reads the LAN address for each bridge it opens, and are read and
// changed here only through ReachabilityHost.
//
// Locks: refreshMu_ serialises the rounds (one refresh, UPnP round or STUN
// probe at a time) and is taken before the owner's lock; mu_ guards the
// bookkeeping and is a leaf, never held while calling the host, a probe or
// the router. Order: runMu > signaling lifecycle > refreshMu_ > the owner's
// mu > mu_. Every public call is thread-safe; the refresh calls block for as
// long as their probes take and must not be called with the owner's lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake_queue.h"
#include "network/interfaces.h"
#include "network/port_mappings.h"
#include "relay/controlplane/control_plane.h"
#include "relay/controlplane/network_facts.h"
#include "relay/controlplane/stun_probe.h"
#include "relay/eventlog/event_log.h"
#include "relay/state_lines.h"
#include "relay/udp_socket.h"

namespace tessaro::relay {

// What Reachability asks of the relay. Called with none of Reachability's
// locks held except refreshMu_ (so an implementation may take the owner's
// lock, never the refresh's).
class ReachabilityHost {
 public:
  virtual ~ReachabilityHost() = default;

  // ---- the data plane's sockets
  // Rebinds the IPv4 relay socket if it is gone; true when it was rebound.
  virtual bool EnsureIPv4Socket(const std::string& ifaceName) = 0;
  // Binds a socket for each address that has none and closes those of
  // addresses no longer given: (added, removed).
  virtual std::pair<int, int> BindIPv6Addresses(const std::vector<std::string>& addrs, uint16_t port,
                                                const std::map<std::string, std::string>& ifaceByAddr) = 0;
  // The given addresses that have an open socket, in their order, then any
  // other bound ones, sorted.
  virtual std::vector<std::string> BoundIPv6Addresses(const std::vector<std::string>& among) = 0;
  // The sockets to send from (STUN, punches); empty when stopped.
  virtual relaySocketPtr IPv4Socket() = 0;
  virtual std::vector<relaySocketPtr> IPv6Sockets() = 0;
  virtual size_t SessionCount() = 0;
  virtual uint16_t BoundPort() = 0;

  // ---- the run and its facts
  struct RunFacts {
    uint16_t port = 0;           // the bound relay port
    bool loopbackOnly = false;   // no network discovery at all
    bool checkFirewall = false;  // the host firewall can be asked about the port
    base::ContextPtr stop;       // the run's stop signal
    NetworkFacts facts;
  };
  // Nothing when the relay is stopped.
  virtual std::optional<RunFacts> ReachRunFacts() = 0;
  // Runs `change` on the facts under the owner's lock while the relay runs;
  // when it returns true the advertised profile is rebuilt from them. False
  // (and `change` not run) when the relay is stopped.
  virtual bool UpdateFacts(const std::function<bool(NetworkFacts&)>& change) = 0;

  // ---- what a round leads to
  virtual void ReachLog(const std::string& message, LogLevel level) = 0;
  virtual void ReachState(const StateLine& line) = 0;
  // The facts changed outside a full refresh: a change notice.
  virtual void ReachChanged() = 0;
  // A host advertisement if what is advertised changed (`force`: even if
  // not, and even while the signaling link is unhealthy).
  virtual void PublishEndpoints(bool force) = 0;
  // The public address moved: the knock stream is opened anew (it went out
  // from the old address) and the new endpoints are published with it.
  virtual void PublicAddressMoved() = 0;

  // ---- the maintenance tick's other duties
  // Whether a host advertisement is due because none went out for `quiet`.
  virtual bool AdvertisementQuietFor(base::Duration quiet) = 0;
  virtual bool NoConsolesKnown() = 0;
  virtual void ScanConsoles(bool full) = 0;
};

class Reachability {
 public:
  // The maintenance task's tick; fixed in production.
  static constexpr auto kMaintenanceTick = std::chrono::seconds(15);

  Reachability(ReachabilityHost& host, StunProbe& stun);
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // The router queries of a UPnP round (setupUPnP, mapViaGateway); tests
  // put fakes here.
  void SetHooks(const lanProbeHooks& hooks);

  // A new run starts: the facts' age and a recovery asked by the last run
  // are forgotten.
  void BeginRun();
  // The maintenance task of a run, until `stop` is done.
  void MaintenanceLoop(const base::ContextPtr& stop);
  // A relay socket broke: the maintenance task rebinds soon (after a short
  // delay, growing while the IPv4 socket stays broken).
  void TriggerNetworkRecovery();

  // The full refresh: sockets, STUN, the UPnP round when due (or `force`),
  // the firewall, then the facts, the log line and the advertisement.
  void RefreshEndpoints(const base::ContextPtr& ctx, bool force);
  // The light refresh of a run with sessions: sockets and LAN address only.
  void SyncLocalBindings(const base::ContextPtr& ctx);
  // Removes the mappings the router holds for the relay (at stop).
  void RemovePortMappings();

  // The STUN probe over the relay's own IPv4 socket, within the run.
  std::optional<StunProbe::Result> QuerySTUN(const base::ContextPtr& ctx, base::Duration timeout);
  // When the last full refresh ended in this run; nothing before it.
  std::optional<base::MonoTime> LastRefreshAt();

 private:
  struct upnpRound {
    std::string wanIPv4;
    bool wanHidden = false;  // the router answered, but named no usable address
    bool ipv4Mapped = false;
    bool ipv6Pinhole = false;
    std::string routerDescription;
    network::HeldMappings held;
    std::vector<std::string> problems;
  };
  upnpRound runUPnPRound(const base::ContextPtr& ctx, const network::LANInfo& lan,
                         const std::vector<std::string>& ipv6, uint16_t port);
  // The round's router facts into `net`; the mappings it holds are kept.
  void applyUPnPRound(const upnpRound& upnp, NetworkFacts& net);
  void reportMappingRound(const upnpRound& upnp);
  void renewPortMappings(const base::ContextPtr& ctx);
  // A UPnP round outside the full refresh (session or not), with its facts
  // applied; the caller holds refreshMu_.
  void rerunUPnPRound(const base::ContextPtr& ctx);
  // During a session: a new UPnP round when the IPv6 addresses moved away
  // from the ones the router's pinholes were opened for.
  void reopenPinholesIfIPv6Moved(const base::ContextPtr& ctx);
  // During a session: a STUN probe, and a full refresh when the public
  // address moved.
  void refreshIfPublicAddressChanged(const base::ContextPtr& ctx);
  std::optional<StunProbe::Result> querySTUN(const base::ContextPtr& ctx, base::Duration timeout);

  ReachabilityHost& host_;
  StunProbe& stun_;
  std::shared_ptr<network::PortMappingKeeper> portMappings_ = std::make_shared<network::PortMappingKeeper>();
  base::WakeQueue recoveryCh_;
  std::atomic<bool> recoveryPending_{false};

  std::mutex refreshMu_;

  std::mutex mu_;
  lanProbeHooks hooks_;  // only setupUPnP and mapViaGateway are used
  // The STUN address seen at the last UPnP round: a new one means the
  // public address changed and the router facts are stale.
  std::string stunIPAtLastUPnP_;
  // The IPv6 addresses the last UPnP round opened pinholes for: pinholes of
  // addresses that went (a new prefix) are stale, new ones have none.
  std::vector<std::string> ipv6AtLastUPnP_;
  std::vector<std::string> lastUPnPProblems_;
  std::optional<base::MonoTime> lastUPnPRefresh_;
  std::string lastNetSummary_;
  std::optional<base::MonoTime> lastRefreshAt_;
};

}  // namespace tessaro::relay
