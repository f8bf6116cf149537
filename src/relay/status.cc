// The Status record of handshake replies and the Snapshot state document.
#include <cmath>

#include "discovery/console_info.h"
#include "profile/pairing.h"
#include "protocol/packets.h"
#include "relay/relay_server.h"
#include "relay/session.h"

namespace tessaro::relay {

namespace {

// Unix seconds of the zero time point (January 1 of year 1, UTC), reported as
// the start time before the first start.
constexpr int64_t kZeroTimeUnix = -62135596800;

double secondsOf(base::Duration d) { return std::chrono::duration<double>(d).count(); }

int64_t truncSeconds(double s) { return static_cast<int64_t>(s); }

}  // namespace

std::string platformDisplayName(const std::string& token) {
  std::string p = profile::ParsePlatform(token);
  if (p == "mac") return "Mac";
  if (p == "nas") return "NAS / Docker";
  if (p == "box") return "直连盒";
  if (p == "ios") return "iPhone";
  if (p == "linux") return "Linux";
  if (p == "android") return "Android";
  return "Windows";
}

protocol::Status RelayServer::currentStatus() {
  std::lock_guard<std::mutex> lock(mu);
  return statusLocked();
}

protocol::Status RelayServer::statusLocked() {
  protocol::Status st;
  st.Name = cfg.Name;
  st.Port = boundPort;
  st.LANIPv4 = lanIPv4;
  st.GlobalIPv6s = globalIPv6s;
  st.ExternalIPv4 = externalIPv4;
  for (const auto& h : discoveredHosts) st.Hosts.push_back(discovery::ConsoleInfoToJSON(h));
  st.RelayVersion = appVersion;
  st.Capabilities = lowMemMode ? protocol::RelayCapabilitiesLowMemory : protocol::RelayCapabilities;
  st.Health = buildHealthDigestLocked();
  return st;
}

relay::Snapshot RelayServer::Snapshot() {
  relay::Snapshot s;
  std::lock_guard<std::mutex> lock(mu);
  auto nowMono = base::MonoNow();
  auto nowWall = base::WallNow();
  s.IsRunning = isRunning;
  s.Platform = platform;
  s.StartedAtUnix = hasStarted ? base::UnixSeconds(startedAt) : kZeroTimeUnix;
  if (isRunning && hasStarted) {
    s.ServiceUptimeSec = std::max<int64_t>(0, truncSeconds(secondsOf(nowWall - startedAt)));
  }
  s.BoundPort = boundPort;
  s.RelayID = cfg.ID;
  s.RelayName = cfg.Name;
  s.CustomHost = cfg.CustomHost;
  s.SignalURL = cfg.SignalURL;
  s.EffectiveSignalURL = effectiveSignalURL;
  s.SignalingStatus = signalStatusFallback;
  s.PunchesSent = punchesSent;
  s.BoundInterface = lanInterface;
  s.LANIPv4 = lanIPv4;
  s.GlobalIPv6s = globalIPv6s;
  s.ExternalIPv4 = externalIPv4;
  s.STUNExternalPort = stunExternalPort;
  s.RouterWANIPv4 = routerWANIPv4;
  s.NATSymmetric = natSymmetric;
  s.IsDoubleNAT = isDoubleNAT;
  s.UPnPIPv4Mapped = upnpIPv4Mapped;
  s.UPnPIPv6Pinhole = upnpIPv6Pinhole;
  s.PortMappingProtocol = mappingProtocol;
  s.MappedExternalPort = mappedExternalPort;
  s.TUNProxyActive = tunProxyActive;
  s.DiscoveredHosts = discoveredHosts;

  const sessionState* active = nullptr;
  for (const auto& [id, sess] : sessions) {
    if (active == nullptr || sess->lastHeard > active->lastHeard) active = sess.get();
  }
  double activeSec = 0;
  if (active != nullptr) {
    std::string addr = active->clientAddr.String();
    s.ActiveClientDescription = fmt::format("{} ({})", active->clientName, addr);
    s.ActiveClientName = active->clientName;
    s.ActiveClientAddress = addr;
    s.ActiveClientViaIPv6 = !active->clientAddr.isIPv4();
    s.ActiveSessionStartedAt = base::UnixSeconds(active->connectedAtWall);
    activeSec = std::max(0.0, secondsOf(nowMono - active->connectedAt));
    s.ActiveSessionSec = truncSeconds(activeSec);
  }
  s.PacketsForwarded = packetsForwarded.load();
  s.BytesForwarded = bytesForwarded.load();
  s.CurrentBytesPerSecond = currentBytesPerSecond;
  s.NACKRetransmits = nackRetransmits.load();
  s.FECPacketsSent = fecPacketsSent.load();
  s.ClientFECRecovered = clientFECRecovered.load();
  s.UplinkDuplicatesDropped = uplinkDuplicatesDropped.load();
  s.Migrations = migrations;
  s.TotalSessions = totalSessions;
  s.TotalConnectedSec = truncSeconds(completedSessionSec + activeSec);
  s.LastDisconnectedClient = lastDisconnectedClient;
  s.LastDisconnectedSec = truncSeconds(secondsOf(lastDisconnectedDur));
  s.LastError = lastError;
  s.LogFileProblem = logFileProblem;
  s.PairingURL = profile::PairingURL(currentProfile);
  s.QRPairingURL = profile::QRPairingURL(currentProfile);
  s.FirewallHint = fmt::format("Tessaro UDP {}", boundPort);
  s.ActiveSessionCount = static_cast<int64_t>(sessions.size());
  s.ServicePresets = profile::NormalizeServicePresets(cfg.ServicePresets);
  s.ExtraTCPPorts = cfg.ExtraTCPPorts;
  s.ExtraUDPPorts = cfg.ExtraUDPPorts;
  s.AllowedTCPPorts = sortedAllowedPortList(allowedTCPPorts);
  s.AllowedUDPPorts = sortedAllowedPortList(allowedUDPPorts);
  s.WOLDevices = cfg.WOLDevices;
  s.MaxConcurrentSessions = effectiveMaxSessionsLocked();
  s.LowMemMode = lowMemMode;
  s.RouterDescription = routerDescription;
  s.KnocksReceived = knocksReceived;
  s.KnocksDroppedClock = knocksDroppedClock;
  s.Health = buildHealthDigestLocked();
  evaluateHealthLocked(s);
  s.Logs = logs;
  (void)nowWall;
  return s;
}

base::Json SnapshotToJSON(const Snapshot& s) {
  base::Json j = base::Json::object();
  j["isRunning"] = s.IsRunning;
  j["platform"] = s.Platform;
  j["startedAtUnix"] = s.StartedAtUnix;
  j["serviceUptimeSec"] = s.ServiceUptimeSec;
  j["boundPort"] = s.BoundPort;
  j["relayId"] = s.RelayID;
  j["relayName"] = s.RelayName;
  j["customHost"] = s.CustomHost;
  j["signalURL"] = s.SignalURL;
  j["effectiveSignalURL"] = s.EffectiveSignalURL;
  j["signalingStatus"] = s.SignalingStatus;
  j["punchesSent"] = s.PunchesSent;
  j["boundInterface"] = s.BoundInterface;
  j["lanIPv4"] = s.LANIPv4;
  j["globalIPv6s"] = base::ArrayOf(s.GlobalIPv6s);
  j["externalIPv4"] = s.ExternalIPv4;
  j["stunExternalPort"] = s.STUNExternalPort;
  j["routerWANIPv4"] = s.RouterWANIPv4;
  j["natSymmetric"] = s.NATSymmetric;
  j["isDoubleNAT"] = s.IsDoubleNAT;
  j["upnpIPv4Mapped"] = s.UPnPIPv4Mapped;
  j["upnpIPv6Pinhole"] = s.UPnPIPv6Pinhole;
  j["portMappingProtocol"] = s.PortMappingProtocol;
  j["mappedExternalPort"] = s.MappedExternalPort;
  j["tunProxyActive"] = s.TUNProxyActive;
  j["discoveredHosts"] = discovery::ConsoleListToJSON(s.DiscoveredHosts);
  j["activeClientDescription"] = s.ActiveClientDescription;
  j["activeClientName"] = s.ActiveClientName;
  j["activeClientAddress"] = s.ActiveClientAddress;
  j["activeClientViaIPv6"] = s.ActiveClientViaIPv6;
  j["activeSessionStartedAt"] = s.ActiveSessionStartedAt;
  j["activeSessionSec"] = s.ActiveSessionSec;
  j["packetsForwarded"] = s.PacketsForwarded;
  j["bytesForwarded"] = s.BytesForwarded;
  j["currentBytesPerSecond"] = s.CurrentBytesPerSecond;
  j["nackRetransmits"] = s.NACKRetransmits;
  j["fecPacketsSent"] = s.FECPacketsSent;
  j["clientFECRecovered"] = s.ClientFECRecovered;
  j["uplinkDuplicatesDropped"] = s.UplinkDuplicatesDropped;
  j["migrations"] = s.Migrations;
  j["totalSessions"] = s.TotalSessions;
  j["totalConnectedSec"] = s.TotalConnectedSec;
  j["lastDisconnectedClient"] = s.LastDisconnectedClient;
  j["lastDisconnectedSec"] = s.LastDisconnectedSec;
  j["lastError"] = s.LastError;
  base::SetIfNotEmpty(j, "logFileProblem", s.LogFileProblem);
  j["pairingURL"] = s.PairingURL;
  j["qrPairingURL"] = s.QRPairingURL;
  j["firewallHint"] = s.FirewallHint;
  j["activeSessionCount"] = s.ActiveSessionCount;
  j["servicePresets"] = base::ArrayOf(s.ServicePresets);
  j["extraTCPPorts"] = base::ArrayOf(s.ExtraTCPPorts);
  j["extraUDPPorts"] = base::ArrayOf(s.ExtraUDPPorts);
  j["allowedTCPPorts"] = base::ArrayOf(s.AllowedTCPPorts);
  j["allowedUDPPorts"] = base::ArrayOf(s.AllowedUDPPorts);
  j["wolDevices"] = base::ArrayOf(s.WOLDevices, profile::WOLDeviceJSON);
  j["maxConcurrentSessions"] = s.MaxConcurrentSessions;
  j["lowMemMode"] = s.LowMemMode;
  base::SetIfNotEmpty(j, "routerDescription", s.RouterDescription);
  base::SetIfNotEmpty(j, "routerBrand", s.RouterBrand);
  base::SetIfNotEmpty(j, "routerAdminURL", s.RouterAdminURL);
  if (s.ClockDriftSec) j["clockDriftSec"] = *s.ClockDriftSec;
  j["knocksReceived"] = s.KnocksReceived;
  j["knocksDroppedClock"] = s.KnocksDroppedClock;
  if (s.Health) j["health"] = protocol::HealthDigestToJSON(*s.Health);
  j["healthTier"] = s.HealthTier;
  j["healthHeadline"] = s.HealthHeadline;
  j["healthSummary"] = s.HealthSummary;
  base::SetIfNotEmpty(j, "triageScenario", s.TriageScenario);
  j["triageCode"] = s.TriageCode;
  j["compactDiagnosticText"] = s.CompactDiagnosticText;
  j["logs"] = base::ArrayOf(s.Logs);
  return j;
}

}  // namespace tessaro::relay
