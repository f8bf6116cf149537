// The snapshot as the web console's state document.
#include "base/json.h"
#include "discovery/console_info.h"
#include "relay/diagnostics/snapshot.h"

namespace tessaro::relay {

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
