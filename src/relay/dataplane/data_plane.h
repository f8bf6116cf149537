// DataPlane carries the phones' traffic: the relay's UDP sockets and their
// read loops, the dispatch of every datagram (probe, hello, session packets),
// the sessions (admission, pending hellos, eviction, migration, expiry), the
// phone's reliable control messages, the TCP/UDP bridges into the LAN, the
// console media forward and its downlink, the session rounds and the
// traffic counters. It knows nothing of routers, signaling or the pairing
// profile: what it needs of the rest of the relay comes in as settings
// pushed by the owner (Configure) or through the narrow DataPlaneHost.
//
// Ownership: the owner builds one DataPlane and keeps it for its life; the
// data plane owns its sockets, sessions and tasks, and Stop awaits every
// task it started. Every public call is thread-safe. Its lock `mu_` comes
// after the owner's `mu` (the owner may call in with `mu` held) and before a
// session's `dlMu`; the data plane never calls its host while holding `mu_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "profile/config.h"
#include "protocol/crypto.h"
#include "protocol/status.h"
#include "relay/dataplane/handshake_budget.h"
#include "relay/dataplane/resource_limits.h"
#include "relay/dataplane/session_table.h"
#include "relay/eventlog/event_log.h"
#include "relay/udp_socket.h"

namespace tessaro::relay {

// Hellos not yet proved by a session packet: a few per admitted session, each
// living as long as a silent session would.
inline constexpr size_t kMaxPendingSessions = 64;
inline constexpr auto kPendingSessionLifetime = std::chrono::seconds(30);

class ReadSpinSlots;
struct localBind;

// What the data plane is given once, for its life.
struct DataPlaneOptions {
  bool allowLoopback = false;       // 127/8 as forwarding and wake targets
  bool bindLoopbackOnly = false;    // 127.0.0.1 and ::1 only
  bool lowMemMode = false;          // no Reed-Solomon FEC
  bool disableSideEffects = false;  // no thread pinning
  // Console pumps that may busy-poll their socket (relay/read_spin.h).
  int readSpinSlots = 0;
  base::MonoTime startedAt{};  // the uptime a ping is answered with counts from here
};

// What follows the configuration; pushed by the owner whenever it changes.
struct DataPlaneSettings {
  base::Bytes secret;  // the pairing secret sessions derive their keys from
  protocol::AEADPtr psk;
  profile::PortSet allowedTCPPorts;
  profile::PortSet allowedUDPPorts;
  int maxSessions = 1;
};

// The LAN address the relay's own connections leave from (empty when none).
struct LANRoute {
  std::string ip;
  std::string netmask;
  std::string iface;
};

// Timings that tests may shorten; the defaults are the production values.
struct DataPlaneTimings {
  base::Duration sessionIdleTimeout = std::chrono::seconds(30);
  // Zero: the read loops' and pumps' own defaults.
  base::Duration socketErrBaseBackoff{};
  base::Duration socketErrMaxBackoff{};
  int socketErrMaxRetries = 0;
};

// What the data plane asks of the rest of the relay. Called from the data
// plane's tasks with no data-plane lock held.
class DataPlaneHost {
 public:
  virtual ~DataPlaneHost() = default;
  virtual void DataPlaneLog(const std::string& message, LogLevel level) = 0;
  // Something a status reader sees changed (force: past the throttle).
  virtual void DataPlaneChanged(bool force) = 0;
  // A probe or hello arrived from this address.
  virtual void HandshakeFrom(const UDPAddr& from) = 0;
  // A STUN answer arrived on the IPv4 socket.
  virtual void StunAnswer(base::ByteView data, const UDPAddr& from) = 0;
  // The Status record a phone is answered with.
  virtual protocol::Status PhoneStatus() = 0;
  // The service catalogue a phone may ask for.
  virtual base::Json ServiceCatalog() = 0;
  // The LAN's address, netmask and interface now.
  virtual LANRoute LANFacts() = 0;
  // The address of a console by its host ID, if known.
  virtual std::optional<std::string> ConsoleAddress(const std::string& hostID) = 0;
  // The port consoles are woken and discovered on.
  virtual uint16_t ConsoleDiscoveryPort() = 0;
  // A wake-up was sent to the console at target (not in loopback mode).
  virtual void ConsoleWakeSent(const std::string& target, const std::string& hostID) = 0;
  // Wake-on-LAN by a saved device's ID or MAC.
  virtual base::Status WakeOnLAN(const std::string& key, const std::string& ip,
                                 const std::string& broadcast) = 0;
  // A broken relay socket was closed and dropped (IPv6: its address is no
  // longer bound); the network is to be looked at again.
  virtual void RelaySocketRetired(bool ipv6) = 0;
};

// The data plane's figures for snapshots and status.
struct DataPlaneStats {
  struct Session {
    uint64_t id = 0;
    std::string clientName;
    UDPAddr clientAddr;
    base::MonoTime lastHeard{};
    base::MonoTime connectedAt{};
    base::WallTime connectedAtWall{};
    size_t unackedReliable = 0;
  };
  std::vector<Session> sessions;  // in the table's order
  size_t pending = 0;
  bool roundsArmed = false;
  bool roundsParked = false;
  uint64_t packetsForwarded = 0;
  uint64_t bytesForwarded = 0;
  uint64_t currentBytesPerSecond = 0;
  uint64_t nackRetransmits = 0;
  uint64_t fecPacketsSent = 0;
  uint64_t clientFECRecovered = 0;
  uint64_t uplinkDuplicatesDropped = 0;
  uint64_t migrations = 0;
  int64_t totalSessions = 0;
  double completedSessionSec = 0;
  std::string lastDisconnectedClient;
  base::Duration lastDisconnectedDur{};
};

class DataPlane {
 public:
  DataPlane(DataPlaneHost& host, DataPlaneOptions options);
  ~DataPlane();
  DataPlane(const DataPlane&) = delete;
  DataPlane& operator=(const DataPlane&) = delete;

  void Configure(DataPlaneSettings settings);
  // The port of this machine's web console (0: none), which no forward reaches.
  void SetConsolePort(uint16_t port) { consolePort_.store(port); }
  void SetTimings(DataPlaneTimings timings);

  // Sockets of a run, bound by the owner before Start.
  base::Result<relaySocketPtr> ListenIPv4(const std::string& address);
  base::Result<relaySocketPtr> ListenIPv6(const std::string& address, const std::string& boundHost);

  // Starts a run on the bound sockets (IPv6 ones by address) under the run's
  // context: the counters start at zero, each socket gets its read loop and
  // the session rounds their task. False when the system refused a task;
  // the owner then stops the run.
  bool Start(base::ContextPtr run, relaySocketPtr v4, std::map<std::string, relaySocketPtr> v6,
             uint16_t port);
  // Ends the run's sessions without telling the phones and closes the
  // sockets; no new session is admitted after it. The owner cancels the run's
  // context after it, then calls Wait.
  void EndRun();
  // Waits for every task of the ended run.
  void Wait();

  // The calls the control plane makes. EnsureIPv4Socket rebinds a closed
  // IPv4 socket (true when it did); BindIPv6Addresses keeps a socket for
  // each address and drops the others, returning (added, removed);
  // BoundIPv6Addresses is the given addresses that have an open socket, in
  // their order, then the other bound ones sorted.
  bool EnsureIPv4Socket(const std::string& ifaceName);
  std::pair<int, int> BindIPv6Addresses(const std::vector<std::string>& addrs, uint16_t port,
                                        const std::map<std::string, std::string>& ifaceByAddr);
  std::vector<std::string> BoundIPv6Addresses(const std::vector<std::string>& among);
  // Send from this socket (STUN, punches); empty when there is none.
  relaySocketPtr IPv4Socket();
  std::vector<relaySocketPtr> IPv6Sockets();
  size_t SessionCount();
  uint16_t BoundPort();

  DataPlaneStats Stats();
  // The ceilings of streams, tunnels and queued stream data; their own
  // calls are thread-safe.
  bridgeLimits& Limits() { return *limits_; }

 private:
  // sockets.cc: the read loops.
  bool startSocketLoopLocked(const relaySocketPtr& sock);
  void readLoop(relaySocketPtr sock, base::ContextPtr stop);
  void retireBrokenSocket(const relaySocketPtr& sock, const base::Error& err);

  // dispatch.cc: every received datagram.
  // The key probes and hellos are sealed with, as last configured.
  protocol::AEADPtr pairingKey();
  void handleInboundDatagram(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock);
  void handleProbe(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock);
  void handleHello(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock);
  void handleSessionPacket(base::ByteView data, const UDPAddr& from, const relaySocketPtr& sock);
  std::shared_ptr<sessionState> admitProvedSession(uint64_t id, const UDPAddr& from,
                                                   const relaySocketPtr& sock, base::MonoTime now);
  void endSessionLocked(const std::shared_ptr<sessionState>& s);

  // control.cc: reliable control messages.
  void handleReliableMessage(uint64_t sessionID, uint8_t channel, uint8_t subType, const base::Bytes& body);
  std::string resolvePrivateTargetIP(const std::string& target, const std::string& hostID);
  // session_send.cc
  void sendReliableToSession(uint64_t sessionID, uint8_t channel, uint8_t subType, base::ByteView body);

  // bridges.cc
  localBind localBindFor(const std::string& target);
  void openTCPBridge(uint64_t sessionID, uint16_t streamID, const std::string& target, uint16_t port);
  void tcpStreamTask(std::shared_ptr<sessionState> s, std::shared_ptr<tcpBridge> b, std::string target,
                     uint16_t port, std::string localIP, bool loopbackOnly, base::ContextPtr stop);
  void openUDPBridge(uint64_t sessionID, uint16_t tunnelID, const std::string& target, uint16_t port);
  void pumpUDPBridgeToClient(base::ContextPtr stop, std::shared_ptr<sessionState> s,
                             std::shared_ptr<udpBridge> b);
  base::Status openConsoleForwardLocked(const std::shared_ptr<sessionState>& s, const localBind& bind,
                                        const std::string& target, uint16_t port, const std::string& mode);
  void pumpPS5ToClient(base::ContextPtr stop, std::shared_ptr<sessionState> s, relaySocketPtr sock);
  bool waitSessionReliableWindow(const base::ContextPtr& stop, uint64_t sessionID, sessionState* s,
                                 tcpBridge* b, size_t limit);
  void removeTCPBridgeIfCurrent(const std::shared_ptr<sessionState>& s, const std::shared_ptr<tcpBridge>& b);
  void tcpWriterTask(std::shared_ptr<tcpBridge> b, int fd, base::ContextPtr stop);
  void writeToTCPBridge(uint64_t sessionID, uint16_t streamID, base::ByteView data);
  void closeTCPBridgeByPhone(uint64_t sessionID, uint16_t streamID);
  void logDroppedStreamData(uint16_t streamID, size_t bytes);

  // downlink.cc
  void sessionDownlinkLoop(base::ContextPtr stop, std::shared_ptr<sessionState> s);

  // ticks.cc
  void tickerLoop(base::ContextPtr stop);
  void tickRetransmitsAndTimeouts();
  void tickThroughputWindow();
  void recordSessionEndedLocked(const sessionState& s);

  void log(const std::string& message, LogLevel level = LogLevel::Info) {
    host_.DataPlaneLog(message, level);
  }

  DataPlaneHost& host_;
  const DataPlaneOptions options_;
  std::unique_ptr<ReadSpinSlots> readSpinSlots_;
  std::atomic<uint16_t> consolePort_{0};

  std::mutex mu_;
  DataPlaneSettings settings_;  // mu_
  DataPlaneTimings timings_;    // mu_

  // The run (mu_).
  bool running_ = false;
  base::ContextPtr run_;
  uint16_t boundPort_ = 0;
  relaySocketPtr ipv4Sock_;
  std::map<std::string, relaySocketPtr> ipv6Socks_;
  base::TaskGroup tasks_;
  // The sessions EndRun ended, kept until Wait.
  std::vector<std::shared_ptr<sessionState>> endedRun_;

  // The admitted and pending sessions, and the rounds that run while any is
  // admitted (mu_).
  SessionTable table_{kMaxPendingSessions, kPendingSessionLifetime};
  // Have locks of their own: used outside mu_.
  HandshakeLimits handshakeLimits_;
  HandshakeBudget handshakeBudget_;
  std::unique_ptr<bridgeLimits> limits_ = defaultBridgeLimits();

  // Traffic counters: the atomics are counted without a lock, the rest
  // under mu_.
  std::atomic<uint64_t> packetsForwarded_{0};
  std::atomic<uint64_t> bytesForwarded_{0};
  std::atomic<uint64_t> rateWindowBytes_{0};
  std::atomic<uint64_t> nackRetransmits_{0};
  std::atomic<uint64_t> fecPacketsSent_{0};
  std::atomic<uint64_t> clientFECRecovered_{0};
  std::atomic<uint64_t> uplinkDuplicatesDropped_{0};
  std::atomic<uint64_t> socketReadErrors_{0};
  base::MonoTime rateWindowStart_{};
  uint64_t currentBytesPerSecond_ = 0;
  uint64_t migrations_ = 0;
  int64_t totalSessions_ = 0;
  double completedSessionSec_ = 0;
  std::string lastDisconnectedClient_;
  base::Duration lastDisconnectedDur_{};
};

}  // namespace tessaro::relay
