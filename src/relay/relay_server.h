// RelayServer is the base station's run-time core: it owns the configuration
// and its secret, the relay's UDP sockets, the phone sessions with their
// bridges and downlink tasks, the network facts and the counters, and it
// builds and wires the relay's parts: the event log (eventlog/), the control
// plane's parts (controlplane/: reachability, the signaling presence, the
// knock responder, the console directory), and the diagnostics
// (diagnostics/) it hands its facts to. Each part has its own lock, taken after mu and never
// held while a part calls back (docs/architecture.md). Every public
// operation is thread-safe. Other subsystems reach the relay only through
// these operations; every change of state ends in the change hook given at
// construction, which is always called with no relay lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/wake_queue.h"
#include "discovery/console_info.h"
#include "network/interfaces.h"
#include "network/port_mappings.h"
#include "profile/config.h"
#include "profile/config_store.h"
#include "profile/pairing.h"
#include "profile/presets.h"
#include "profile/signal_url.h"
#include "protocol/crypto.h"
#include "protocol/status.h"
#include "relay/controlplane/console_directory.h"
#include "relay/controlplane/control_plane.h"
#include "relay/controlplane/knock_responder.h"
#include "relay/controlplane/network_facts.h"
#include "relay/controlplane/publication_schedule.h"
#include "relay/controlplane/reachability.h"
#include "relay/controlplane/signaling_presence.h"
#include "relay/controlplane/stun_probe.h"
#include "relay/diagnostics/snapshot.h"
#include "relay/eventlog/event_log.h"
#include "relay/handshake_budget.h"
#include "relay/pending_sessions.h"
#include "relay/rate_limit.h"
#include "relay/resource_limits.h"
#include "relay/session_table.h"
#include "relay/state_lines.h"
#include "relay/udp_socket.h"

namespace tessaro::relay {

inline constexpr const char* kDefaultAppVersion = "3.2.0";
inline constexpr int kMaxConcurrentSessions = 16;
// Hellos not yet proved by a session packet: a few per admitted session, each
// living as long as a silent session would.
inline constexpr size_t kMaxPendingSessions = 64;
inline constexpr auto kPendingSessionLifetime = std::chrono::seconds(30);

struct RelayServerOptions {
  std::string AppVersion;                       // empty: "3.2.0"
  std::string Platform;                         // empty: the current platform
  std::string DeviceName;                       // only for a new configuration
  std::vector<std::string> StaticPS5IPs;        // raw entries; split by the relay
  std::shared_ptr<profile::ConfigStore> Store;  // empty: config.json in the default directory
  std::string LogDir;                           // empty: the default log directory
  bool AllowLoopback = false;                   // 127/8 as forwarding and wake targets
  std::map<uint16_t, bool> AllowedTCPPorts;     // non-empty: replaces the computed set for good
  std::map<uint16_t, bool> AllowedUDPPorts;
  int MaxConcurrentSessions = 0;    // below 1: the configuration's value
  bool LowMemMode = false;          // no Reed-Solomon FEC
  bool BindLoopbackOnly = false;    // 127.0.0.1 and ::1, no network discovery
  bool DisableSideEffects = false;  // no power request, no firewall probe, no pinning
  // Console pumps that may busy-poll their socket at once while media flows
  // (relay/read_spin.h); 0, the default: none; below 0: a quarter of the
  // processors, none below four.
  int ReadSpinSlots = 0;
  std::function<void()> OnChange;  // the change hook
  // Sees every log line as it is added (stamped, without line feed, with its
  // level), from any task; headless runs copy the log to standard error with it.
  EventLog::Mirror LogMirror;
};

class ReadSpinSlots;
struct sessionState;
struct tcpBridge;
struct udpBridge;
class RelayServerTestPeer;

class RelayServer : private KnockHost, private ConsoleHost, private ReachabilityHost, private SignalingHost {
 public:
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds the relay port (the override when non-zero) and starts every task
  // of a run. A running server is stopped first. Fails when the IPv4 bind (or
  // in loopback mode either bind) fails; the error is also kept as lastError.
  base::Status Start(uint16_t portOverride);
  // Ends the run: sessions are closed without telling the phones, sockets
  // closed, and every task of the run awaited. Does nothing when stopped.
  void Stop();

  relay::Snapshot Snapshot();
  profile::Config Config();
  bool IsRunning();

  // Configuration changes (each saved as a whole snapshot of the record).
  void SetRelayEnabledPref(bool enabled);
  base::Status UpdateConfig(const std::string& name, uint16_t port, const std::string& customHost,
                            const std::string& signalURL);
  base::Status UpdateServiceConfig(const std::vector<std::string>& presets,
                                   const std::vector<uint16_t>& extraTCP,
                                   const std::vector<uint16_t>& extraUDP, int maxSessions);
  base::Status RegenerateSecret();

  // Wake-on-LAN by a saved device's ID or MAC (or a MAC alone).
  base::Status SendWOL(const std::string& key, const std::string& ip, const std::string& broadcast);

  // The port of this machine's web console (0: none), which no phone's
  // forward may reach. Thread-safe.
  void SetConsolePort(uint16_t port) { consolePort.store(port); }

  // A forced network refresh followed by a full LAN scan (only the profile
  // rebuild in loopback mode or when stopped); ends with a change notice.
  void RefreshNetworkAndHosts();

 private:
  friend base::Result<std::unique_ptr<RelayServer>> NewRelayServer(RelayServerOptions opts);
  friend class RelayServerTestPeer;
  friend class LimitsTestPeer;
  RelayServer() = default;

  // ---- server.cc: construction, start, stop, read loops, maintenance
  // The bodies of Start and Stop; runMu held.
  base::Status startRun(uint16_t portOverride);
  void stopRun();
  // The restart of a configuration change: a new run on the port, unless the
  // relay was stopped meanwhile.
  base::Status restartIfRunning(uint16_t port);
  // Starts the socket's read loop; false when the system refuses the thread.
  bool startRelaySocketLoopLocked(const relaySocketPtr& sock);
  void readLoop(relaySocketPtr sock, base::ContextPtr stop);
  void retireBrokenRelaySocket(const relaySocketPtr& sock, const base::Error& err);
  bool ensureIPv4SocketLocked(const std::string& ifaceName);
  base::Result<relaySocketPtr> listenUDP4Relay(const std::string& address);
  base::Result<relaySocketPtr> listenUDP6Relay(const std::string& address, const std::string& boundHost);

  // ---- refresh.cc: the IPv6 socket upkeep (reachability_host.cc: the profile)
  std::pair<int, int> syncIPv6BindingsLocked(const std::vector<std::string>& addrs, uint16_t port,
                                             const std::map<std::string, std::string>& ifaceByAddr);
  std::vector<std::string> activeBoundIPv6sLocked(const std::vector<std::string>& addrs);
  void rebuildProfileLocked();

  // ---- dispatch.cc: every received datagram
  void handleInboundDatagram(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock);
  void handleProbe(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock);
  void handleHello(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock);
  void handleSessionPacket(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock);
  std::shared_ptr<sessionState> admitProvedSession(uint64_t id, const UDPAddr& from,
                                                   const relaySocketPtr& sock, base::MonoTime now);
  void endSessionLocked(const std::shared_ptr<sessionState>& s);

  // ---- control.cc: reliable control messages and the forwarding policy
  void handleReliableMessage(uint64_t sessionID, uint8_t channel, uint8_t subType, const base::Bytes& body);
  void sendReliableToSession(uint64_t sessionID, uint8_t channel, uint8_t subType, base::ByteView body);
  std::string resolvePrivateTargetIP(const std::string& target, const std::string& hostID);
  bool isPrivateTarget(const std::string& target, bool allowLoopback) const;

  // ---- bridges.cc: TCP streams, UDP tunnels, the console media forward
  void openTCPBridge(uint64_t sessionID, uint16_t streamID, const std::string& target, uint16_t port);
  void tcpStreamTask(std::shared_ptr<sessionState> s, std::shared_ptr<tcpBridge> b, std::string target,
                     uint16_t port, std::string localIP, bool loopbackOnly, base::ContextPtr stop);
  void openUDPBridge(uint64_t sessionID, uint16_t tunnelID, const std::string& target, uint16_t port);
  void pumpUDPBridgeToClient(base::ContextPtr stop, std::shared_ptr<sessionState> s,
                             std::shared_ptr<udpBridge> b);
  base::Status openConsoleForwardLocked(const std::shared_ptr<sessionState>& s, const std::string& target,
                                        uint16_t port, const std::string& mode);
  void pumpPS5ToClient(base::ContextPtr stop, std::shared_ptr<sessionState> s, relaySocketPtr sock);
  bool waitSessionReliableWindow(const base::ContextPtr& stop, uint64_t sessionID, sessionState* s,
                                 tcpBridge* b, size_t limit);
  void removeTCPBridgeIfCurrent(const std::shared_ptr<sessionState>& s, const std::shared_ptr<tcpBridge>& b);
  void tcpWriterTask(std::shared_ptr<tcpBridge> b, int fd, base::ContextPtr stop);
  // The phone's data and close for one of its streams.
  void writeToTCPBridge(uint64_t sessionID, uint16_t streamID, base::ByteView data);
  void closeTCPBridgeByPhone(uint64_t sessionID, uint16_t streamID);
  void logDroppedStreamData(uint16_t streamID, size_t bytes);

  // ---- downlink.cc
  void sessionDownlinkLoop(base::ContextPtr stop, std::shared_ptr<sessionState> s);

  // ---- ticks.cc
  void tickerLoop(base::ContextPtr stop);
  void tickRetransmitsAndTimeouts();
  void tickThroughputWindow();
  void recordSessionEndedLocked(const sessionState& s);

  // ---- status.cc and log.cc
  protocol::Status currentStatus();
  protocol::Status statusLocked();
  void appendLog(const std::string& message, LogLevel level = LogLevel::Info);
  // Logs the state line when the reporter says it is due.
  void reportState(const StateLine& s);
  void notifyChange(bool force);

  // ---- config.cc
  base::Status saveConfigSnapshot(const profile::Config& cfg, uint64_t gen);
  base::Status takeConfigSnapshotLocked();
  void recomputeAllowedPortsLocked();
  int effectiveMaxSessionsLocked() const;
  base::Json buildServiceCatalogLocked() const;

  // ---- seams of the control plane (LAN hosts, knocks, signaling, health)
  std::optional<protocol::HealthDigest> buildHealthDigestLocked();

  // ---- signaling.cc, knocks.cc, lan_hosts.cc, health.cc
  void resetRunMemoryLocked();
  std::vector<std::string> resolveStaticPS5IPs(const std::vector<std::string>& given);
  void evaluateHealthLocked(relay::Snapshot& snap);

  // Fixed at construction.
  std::shared_ptr<profile::ConfigStore> store;
  // Set at creation; has its own lock.
  std::unique_ptr<EventLog> eventLog;
  // What the log last said of signaling and the port mapping; forgotten at
  // each start.
  StateChangeReporter stateReporter;
  bool allowLoopback = false;
  std::atomic<uint16_t> consolePort{0};
  bool explicitTCPPorts = false;
  bool explicitUDPPorts = false;
  bool lowMemMode = false;
  std::unique_ptr<ReadSpinSlots> readSpinSlots;  // set at creation
  bool bindLoopbackOnly = false;
  bool disableSideEffects = false;
  std::function<void()> onChange;
  std::string appVersion;
  std::string platform;
  base::MonoTime startedMonotonic;

  // Serialises Start, Stop and the restarts of configuration changes, so
  // there is one run at a time and a stop waits for the run it ends. Taken
  // before the signaling lifecycle's, the refresh's and mu; no task of a run
  // takes it.
  std::mutex runMu;
  std::mutex mu;

  // Configuration.
  int maxConcurrentSessions = 1;
  profile::Config cfg;
  uint64_t cfgGen = 0;
  std::unique_ptr<profile::ConfigSnapshots> snapshots;  // set at creation, over store
  base::Bytes secret;
  protocol::AEADPtr pskAEAD;
  profile::PortSet allowedTCPPorts;
  profile::PortSet allowedUDPPorts;

  // Run state.
  bool isRunning = false;
  base::WallTime startedAt{};
  bool hasStarted = false;
  uint16_t boundPort = 0;
  relaySocketPtr ipv4Sock;
  std::map<std::string, relaySocketPtr> ipv6Socks;
  base::ContextPtr stopCtx;
  base::CancelFunc stopCancel;
  base::TaskGroup wg;

  // Network facts; their refresh is the reachability part's (set at
  // creation, has its own locks), which probes with the STUN probe.
  NetworkFacts net;
  // Set at creation; has its own lock.
  std::unique_ptr<StunProbe> stunProbe;
  std::unique_ptr<Reachability> reach;
  profile::Profile currentProfile;

  // LAN consoles; set at creation, has its own lock.
  std::unique_ptr<ConsoleDirectory> consoles;

  // Sessions.
  // The admitted and pending sessions, and the rounds that run while any is
  // admitted.
  SessionTable table{kMaxPendingSessions, kPendingSessionLifetime};
  // Have locks of their own: used outside mu.
  HandshakeLimits handshakeLimits;
  HandshakeBudget handshakeBudget;

  // Traffic counters.
  std::atomic<uint64_t> packetsForwarded{0};
  std::atomic<uint64_t> bytesForwarded{0};
  std::atomic<uint64_t> rateWindowBytes{0};
  std::atomic<uint64_t> nackRetransmits{0};
  std::atomic<uint64_t> fecPacketsSent{0};
  std::atomic<uint64_t> clientFECRecovered{0};
  std::atomic<uint64_t> uplinkDuplicatesDropped{0};
  std::atomic<uint64_t> socketReadErrors{0};
  base::MonoTime rateWindowStart{};
  uint64_t currentBytesPerSecond = 0;
  uint64_t migrations = 0;
  int64_t totalSessions = 0;
  double completedSessionSec = 0;
  std::string lastDisconnectedClient;
  base::Duration lastDisconnectedDur{};

  // Status and log.
  std::string lastError;
  std::optional<base::MonoTime> lastChangeNotifyAt;

  // Timings that tests may shorten; fixed in production.
  base::Duration sessionIdleTimeout = std::chrono::seconds(30);
  base::Duration socketErrBaseBackoff{};
  base::Duration socketErrMaxBackoff{};
  int socketErrMaxRetries = 0;

  // Ceilings of streams, tunnels and queued stream data (bridges.cc).
  std::unique_ptr<bridgeLimits> limits = defaultBridgeLimits();

  // Control plane: configuration changes, refresh, LAN hosts, knocks, signaling, health, log export.
 public:
  // Saves a Wake-on-LAN device, replacing a saved one with the same ID or
  // MAC (which keeps its ID); returns the stored record.
  base::Result<profile::WOLDevice> AddWOLDevice(const std::string& id, const std::string& name,
                                                const std::string& mac, const std::string& ip,
                                                const std::string& broadcast);
  // Removes every saved device whose ID or MAC is the key.
  base::Status RemoveWOLDevice(const std::string& key);
  // The support report: a header on the relay and its network, then the log
  // tail, with pairing links, credentials and signaling servers removed.
  std::string ExportLogText();

  // The control plane's parts, for tests that drive one through its own
  // interface (a transport of their own, fake LAN queries, short timings,
  // a network position); the relay's users go through the operations above.
  SignalingPresence& Signaling() { return *presence; }
  Reachability& NetworkReachability() { return *reach; }
  ReachabilityHost& NetworkFactsHost() { return *this; }
  StunProbe& Stun() { return *stunProbe; }
  KnockResponder& Knocks() { return *knocks; }
  ConsoleDirectory& Consoles() { return *consoles; }
  // Waits for the publications, knock replies, bursts and wake tracking
  // started so far.
  void WaitControlTasks() { controlTasks.Wait(); }

 private:
  // config.cc
  void forgetPublicationsLocked();

  // lan_hosts.cc: what the console directory asks of the relay, and the
  // saved Wake-on-LAN devices.
  ConsoleHost::RunFacts ConsoleRunFacts() override;
  void ConsolesChanged(bool notify) override;
  void ConsoleLog(const std::string& message) override;
  base::Status storeDeviceListLocked(std::vector<profile::WOLDevice> list);

  // knocks.cc: what the knock responder asks of the relay.
  KnockHost::RunFacts KnockRunFacts() override;
  std::optional<PunchFacts> KnockPunchFacts() override;
  std::pair<base::Duration, bool> KnockClockOffset() override;
  bool PublishKnockReply(const std::string& knockID,
                         const std::vector<profile::Endpoint>& endpoints) override;
  void RefreshForKnock(const base::ContextPtr& stop, bool refreshMode) override;
  std::optional<std::vector<profile::Endpoint>> KnockEndpointsNow() override;
  void KnockLog(const std::string& message) override;
  void KnockChanged() override;

  // reachability_host.cc: what the reachability part asks of the relay.
  bool EnsureIPv4Socket(const std::string& ifaceName) override;
  std::pair<int, int> BindIPv6Addresses(const std::vector<std::string>& addrs, uint16_t port,
                                        const std::map<std::string, std::string>& ifaceByAddr) override;
  std::vector<std::string> BoundIPv6Addresses(const std::vector<std::string>& among) override;
  relaySocketPtr IPv4Socket() override;
  std::vector<relaySocketPtr> IPv6Sockets() override;
  size_t SessionCount() override;
  uint16_t BoundPort() override;
  std::optional<ReachabilityHost::RunFacts> ReachRunFacts() override;
  bool UpdateFacts(const std::function<bool(NetworkFacts&)>& change) override;
  void ReachLog(const std::string& message, LogLevel level) override;
  void ReachState(const StateLine& line) override;
  void ReachChanged() override;
  void PublishEndpoints(bool force) override;
  void PublicAddressMoved() override;
  bool AdvertisementQuietFor(base::Duration quiet) override;
  bool NoConsolesKnown() override;
  void ScanConsoles(bool full) override;

  // signaling.cc: what the signaling presence asks of the relay.
  std::optional<SignalingHost::RunFacts> SignalRunFacts() override;
  void WithPublishFacts(const std::function<void(const PublishFacts&)>& decide) override;
  bool SignalRunning() override;
  std::optional<protocol::HealthDigest> SignalHealthDigest() override;
  void SignalLog(const std::string& message) override;
  void SignalState(const StateLine& line) override;
  void KnockArrived(const signaling::KnockPayload& knock) override;
  std::optional<protocol::HealthDigest> currentHealthDigest();

  // The signaling transport, the knock watch and the advertisements; set at
  // creation, has its own locks.
  std::unique_ptr<SignalingPresence> presence;

  // Knocks and hole punching; set at creation, has its own lock.
  std::unique_ptr<KnockResponder> knocks;

  // Publications, knock replies, punch bursts and wake tracking. Stop waits
  // for them (through the signaling presence's Stop); last, so that it is destroyed first
  // while everything its tasks touch still exists.
  controlTaskSet controlTasks;
};

// Allowed ports in ascending order, without 0.
std::vector<uint16_t> sortedAllowedPortList(const profile::PortSet& set);
// The valid private (or, when allowed, loopback) IPv4 addresses of the
// entries, split at blanks, commas and semicolons, each once.
std::vector<std::string> ParseStaticPS5IPs(const std::vector<std::string>& values, bool allowLoopback);
// "<name>，共转发 <n> 包，NACK 补包 <n> 次" and the optional FEC and de-duplication parts.
std::string sessionSummary(const sessionState& s);

// Builds a stopped server: loads (or creates) the configuration, resolves the
// allowed ports and builds the pairing profile. Binds nothing.
base::Result<std::unique_ptr<RelayServer>> NewRelayServer(RelayServerOptions opts);

}  // namespace tessaro::relay
