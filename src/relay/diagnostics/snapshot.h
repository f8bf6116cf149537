// Snapshot is the relay's state document as the web console, the tray, the
// headless run and the log export read it. It is a plain value built under
// the relay's lock in one go; callers may keep it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "discovery/console_info.h"
#include "profile/config.h"
#include "protocol/status.h"

namespace tessaro::relay {

struct Snapshot {
  bool IsRunning = false;
  std::string Platform;
  int64_t StartedAtUnix = 0;
  int64_t ServiceUptimeSec = 0;
  uint16_t BoundPort = 0;
  std::string RelayID;
  std::string RelayName;
  std::string CustomHost;
  std::string SignalURL;
  std::string EffectiveSignalURL;
  std::string SignalingStatus;
  uint64_t PunchesSent = 0;
  std::string BoundInterface;
  std::string LANIPv4;
  std::vector<std::string> GlobalIPv6s;
  std::string ExternalIPv4;
  uint16_t STUNExternalPort = 0;
  std::string RouterWANIPv4;
  bool NATSymmetric = false;
  bool IsDoubleNAT = false;
  bool UPnPIPv4Mapped = false;
  bool UPnPIPv6Pinhole = false;
  // "UPnP", "NAT-PMP" or "PCP" for the protocol that mapped the port, "" without mapping.
  std::string PortMappingProtocol;
  uint16_t MappedExternalPort = 0;
  bool TUNProxyActive = false;
  std::vector<discovery::ConsoleInfo> DiscoveredHosts;
  std::string ActiveClientDescription;
  std::string ActiveClientName;
  std::string ActiveClientAddress;
  bool ActiveClientViaIPv6 = false;
  int64_t ActiveSessionStartedAt = 0;
  int64_t ActiveSessionSec = 0;
  uint64_t PacketsForwarded = 0;
  uint64_t BytesForwarded = 0;
  uint64_t CurrentBytesPerSecond = 0;
  uint64_t NACKRetransmits = 0;
  uint64_t FECPacketsSent = 0;
  uint64_t ClientFECRecovered = 0;
  uint64_t UplinkDuplicatesDropped = 0;
  uint64_t Migrations = 0;
  int64_t TotalSessions = 0;
  int64_t TotalConnectedSec = 0;
  std::string LastDisconnectedClient;
  int64_t LastDisconnectedSec = 0;
  std::string LastError;
  std::string LogFileProblem;  // why the log file takes no lines; empty while it does
  std::string PairingURL;
  std::string QRPairingURL;
  std::string FirewallHint;
  int64_t ActiveSessionCount = 0;
  std::vector<std::string> ServicePresets;
  std::vector<uint16_t> ExtraTCPPorts;
  std::vector<uint16_t> ExtraUDPPorts;
  std::vector<uint16_t> AllowedTCPPorts;
  std::vector<uint16_t> AllowedUDPPorts;
  std::vector<profile::WOLDevice> WOLDevices;
  int64_t MaxConcurrentSessions = 1;
  bool LowMemMode = false;
  std::string RouterDescription;
  std::string RouterBrand;
  std::string RouterAdminURL;
  std::optional<int64_t> ClockDriftSec;
  uint64_t KnocksReceived = 0;
  uint64_t KnocksDroppedClock = 0;
  std::optional<protocol::HealthDigest> Health;
  std::string HealthTier;
  std::string HealthHeadline;
  std::string HealthSummary;
  std::string TriageScenario;
  std::string TriageCode;
  std::string CompactDiagnosticText;
  std::vector<std::string> Logs;
};

// The JSON object in field order; lists are arrays, never null.
base::Json SnapshotToJSON(const Snapshot& s);

}  // namespace tessaro::relay
