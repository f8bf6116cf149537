// Building blocks of the relay's control plane (signaling, knocks and hole
// punching, LAN scans, refresh helpers): the short-task set that Stop waits
// for, the host queries the LAN scan goes through, and the pure rules the
// control plane decides with, kept apart so they can be checked without
// sockets. The pure functions are thread-safe; controlTaskSet is too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "discovery/console_info.h"
#include "discovery/scanner.h"
#include "network/address.h"
#include "network/interfaces.h"
#include "network/port_mappings.h"
#include "network/upnp.h"
#include "profile/endpoint.h"
#include "relay/udp_socket.h"

namespace tessaro::signaling {
class Transport;
struct KnockPayload;
}  // namespace tessaro::signaling

namespace tessaro::relay {

// Short tasks that must not outlive a run but should not pile up as joinable
// threads either: each runs on a detached thread, and Wait returns once every
// task started so far has ended.
class controlTaskSet {
 public:
  controlTaskSet() = default;
  ~controlTaskSet() { Wait(); }
  controlTaskSet(const controlTaskSet&) = delete;
  controlTaskSet& operator=(const controlTaskSet&) = delete;

  void Go(std::string name, std::function<void()> task);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// What the LAN scan, the wake tracker, the UPnP round and the STUN probe's
// lookups ask of the host. Production uses the network and discovery
// packages; tests put fakes here so that no probe leaves the machine (a
// hook left empty falls back to the system's where the caller says so).
struct lanProbeHooks {
  std::function<std::optional<network::LANInfo>()> activeLAN;
  std::function<base::Result<std::vector<discovery::ConsoleInfo>>(
      const base::Context&, const discovery::Scanner&, const std::vector<std::string>&)>
      probeIPs;
  std::function<base::Result<std::vector<discovery::ConsoleInfo>>(
      const base::Context&, const discovery::Scanner&, const std::string&, const std::set<std::string>&)>
      scanSubnet;
  std::function<std::string()> configuredBindInterface;
  std::function<network::UPnPResult(const base::Context&, const network::LANInfo&,
                                    const std::vector<std::string>&, int)>
      setupUPnP;
  // IPv4 addresses of a STUN server's host name; empty: lookupIPv4.
  std::function<std::vector<std::string>(const base::ContextPtr&, const std::string&)> lookupIPv4;
  // NAT-PMP or PCP on the LAN's gateway, tried when UPnP mapped nothing;
  // unset: not tried.
  std::function<std::optional<network::GatewayMapping>(const base::Context&, const network::LANInfo&, int,
                                                       std::vector<std::string>&)>
      mapViaGateway;
};
lanProbeHooks systemLANProbeHooks();

// ---- knocks and punching ----

inline constexpr int kPunchRounds = 12;
// Milliseconds after the knock at which each round starts.
inline constexpr int kPunchScheduleMs[kPunchRounds] = {0,    60,   150,  300,  550,  900,
                                                       1350, 1900, 2550, 3300, 4150, 5000};

// The clock test of a knock: ages in seconds (local now minus creation).
struct knockClockVerdict {
  bool pass = false;
  double rawAge = 0;
};
knockClockVerdict judgeKnockAge(double rawAgeSec, std::optional<double> offsetSec);

// One datagram of a punch round.
struct punchSend {
  UDPAddr to;
  int ttl = 0;  // 0: the socket's own TTL
};
// The IPv4 datagrams one round sends to one target: the TTL-limited first
// shot at a public target in round 0, and the neighbouring ports from round
// 2 on.
std::vector<punchSend> planIPv4Punch(const UDPAddr& target, int round, bool loopbackOnly);

// A phone endpoint as a UDP address: literals directly, names through the
// resolver (IPv6 for kind ipv6, else IPv4). IPv4-mapped addresses come back
// in their IPv4 form. nullopt for an empty host, port 0 or a failed lookup.
struct resolvedEndpoint {
  UDPAddr addr;
  bool isIPv6 = false;
};
std::optional<resolvedEndpoint> resolveEndpointUDPAddr(const std::string& host, uint16_t port,
                                                       const std::string& kind);
// Both absent, or both present with equal IP, port and zone.
bool udpAddrEqual(const UDPAddr* a, const UDPAddr* b);

// Removes from every target set the sender, or (for an IPv4 sender) the
// entries at its IP whose port is within one of its own; empty sets go.
void cancelPunchTargets(std::map<std::string, std::set<std::string>>& targets, const UDPAddr& from);

// IPv4 addresses of a host name or literal, resolved with the context (a
// lookup that outlives it is abandoned).
std::vector<std::string> lookupIPv4(const base::ContextPtr& ctx, const std::string& host);

// ---- host advertisements ----

struct publishSignatures {
  std::string sig;
  std::string stable;
};
publishSignatures buildPublishSignatures(const std::vector<profile::Endpoint>& endpoints, bool hasIPv6);

// ---- LAN hosts ----

// Merges two scan results keyed by IP (or host ID): a "ready" entry is not
// replaced by one that is not; the result is sorted by address.
std::vector<discovery::ConsoleInfo> mergeScannedHosts(const std::vector<discovery::ConsoleInfo>& first,
                                                      const std::vector<discovery::ConsoleInfo>& second);

}  // namespace tessaro::relay
