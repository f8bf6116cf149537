// The Status record of handshake replies, the Snapshot state document and
// the support report: the relay's facts copied under its lock and handed to
// the diagnostics (diagnostics/), which judge them without it.
#include <cmath>

#include "discovery/console_info.h"
#include "profile/pairing.h"
#include "profile/signal_url.h"
#include "protocol/packets.h"
#include "relay/diagnostics/health.h"
#include "relay/diagnostics/support_report.h"
#include "relay/relay_server.h"
#include "signaling/transport.h"

namespace tessaro::relay {

namespace {

// Unix seconds of the zero time point (January 1 of year 1, UTC), reported as
// the start time before the first start.
constexpr int64_t kZeroTimeUnix = -62135596800;

// Keeps the fraction, 1500 ms giving 1.5, so that durations can be added before truncSeconds cuts
// them to whole seconds.
double secondsOf(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Cuts toward zero, so 59.9 becomes 59 and -0.5 becomes 0.
int64_t truncSeconds(double s) { return static_cast<int64_t>(s); }

}  // namespace

// Takes mu for callers that do not hold it. Code already under mu must call statusLocked instead,
// since std::mutex cannot be locked twice by one thread.
protocol::Status RelayServer::currentStatus() {
  std::lock_guard<std::mutex> lock(mu);
  return statusLocked();
}

protocol::Status RelayServer::statusLocked() {
  protocol::Status st;
  st.Name = cfg.Name;
  st.Port = boundPort;
  st.LANIPv4 = net.lanIPv4;
  st.GlobalIPv6s = net.globalIPv6s;
  st.ExternalIPv4 = net.externalIPv4;
  for (const auto& h : consoles->Hosts()) st.Hosts.push_back(discovery::ConsoleInfoToJSON(h));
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
  s.EffectiveSignalURL = presence->EffectiveURL();
  s.SignalingStatus = presence->SettingStatus();
  s.PunchesSent = knocks->Count().punchesSent;
  s.BoundInterface = net.lanInterface;
  s.LANIPv4 = net.lanIPv4;
  s.GlobalIPv6s = net.globalIPv6s;
  s.ExternalIPv4 = net.externalIPv4;
  s.STUNExternalPort = net.stunExternalPort;
  s.RouterWANIPv4 = net.routerWANIPv4;
  s.NATSymmetric = net.natSymmetric;
  s.IsDoubleNAT = net.isDoubleNAT;
  s.UPnPIPv4Mapped = net.upnpIPv4Mapped;
  s.UPnPIPv6Pinhole = net.upnpIPv6Pinhole;
  s.PortMappingProtocol = net.mappingProtocol;
  s.MappedExternalPort = net.mappedExternalPort;
  s.TUNProxyActive = net.tunProxyActive;
  s.DiscoveredHosts = consoles->Hosts();

  DataPlaneStats traffic = dataPlane->Stats();
  const DataPlaneStats::Session* active = nullptr;
  for (const auto& sess : traffic.sessions) {
    if (active == nullptr || sess.lastHeard > active->lastHeard) active = &sess;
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
  s.PacketsForwarded = traffic.packetsForwarded;
  s.BytesForwarded = traffic.bytesForwarded;
  s.CurrentBytesPerSecond = traffic.currentBytesPerSecond;
  s.NACKRetransmits = traffic.nackRetransmits;
  s.FECPacketsSent = traffic.fecPacketsSent;
  s.ClientFECRecovered = traffic.clientFECRecovered;
  s.UplinkDuplicatesDropped = traffic.uplinkDuplicatesDropped;
  s.Migrations = traffic.migrations;
  s.TotalSessions = traffic.totalSessions;
  s.TotalConnectedSec = truncSeconds(traffic.completedSessionSec + activeSec);
  s.LastDisconnectedClient = traffic.lastDisconnectedClient;
  s.LastDisconnectedSec = truncSeconds(secondsOf(traffic.lastDisconnectedDur));
  s.LastError = lastError;
  s.LogFileProblem = eventLog->FileProblem();
  s.PairingURL = profile::PairingURL(currentProfile);
  s.QRPairingURL = profile::QRPairingURL(currentProfile);
  s.FirewallHint = fmt::format("Tessaro UDP {}", boundPort);
  s.ActiveSessionCount = static_cast<int64_t>(traffic.sessions.size());
  s.ServicePresets = profile::NormalizeServicePresets(cfg.ServicePresets);
  s.ExtraTCPPorts = cfg.ExtraTCPPorts;
  s.ExtraUDPPorts = cfg.ExtraUDPPorts;
  s.AllowedTCPPorts = sortedAllowedPortList(allowedTCPPorts);
  s.AllowedUDPPorts = sortedAllowedPortList(allowedUDPPorts);
  s.WOLDevices = cfg.WOLDevices;
  s.MaxConcurrentSessions = effectiveMaxSessionsLocked();
  s.LowMemMode = lowMemMode;
  s.RouterDescription = net.routerDescription;
  KnockResponder::Counters knockCount = knocks->Count();
  s.KnocksReceived = knockCount.knocksReceived;
  s.KnocksDroppedClock = knockCount.knocksDroppedClock;
  s.Health = buildHealthDigestLocked();
  evaluateHealthLocked(s);
  s.Logs = eventLog->Lines();
  (void)nowWall;
  return s;
}

std::optional<protocol::HealthDigest> RelayServer::buildHealthDigestLocked() {
  DigestFacts f;
  f.Platform = platform;
  f.AppVersion = appVersion;
  if (isRunning && hasStarted) {
    f.UptimeSec = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(base::WallNow() - startedAt).count());
  }
  f.GlobalIPv6s = net.globalIPv6s;
  f.LANIPv4 = net.lanIPv4;
  f.ExternalIPv4 = net.externalIPv4;
  f.RouterWANIPv4 = net.routerWANIPv4;
  f.NATSymmetric = net.natSymmetric;
  f.DoubleNAT = net.isDoubleNAT;
  f.UPnPIPv4Mapped = net.upnpIPv4Mapped;
  f.UPnPIPv6Pinhole = net.upnpIPv6Pinhole;
  f.TUNProxyActive = net.tunProxyActive;
  f.RouterDescription = net.routerDescription;
  f.FirewallKnown = net.firewallKnown;
  f.FirewallAllowed = net.firewallAllowed;
  f.ClockDriftSec = presence->ClockDriftSec();
  f.SignalingStatus = presence->LiveStatus();
  auto signal = profile::NormalizeSignalURL(cfg.SignalURL);
  f.SignalingDisabled = signal && signal->Disabled;
  KnockResponder::Counters knockCount = knocks->Count();
  f.KnocksReceived = knockCount.knocksReceived;
  f.KnocksDroppedClock = knockCount.knocksDroppedClock;
  f.PunchesSent = knockCount.punchesSent;
  for (const auto& h : consoles->Hosts()) f.ConsoleStates.push_back(h.State);
  return BuildHealthDigest(f);
}

std::optional<protocol::HealthDigest> RelayServer::currentHealthDigest() {
  std::lock_guard<std::mutex> lock(mu);
  return buildHealthDigestLocked();
}

// The snapshot's plain fields are filled by now; the signaling status and
// clock drift come from the live transport, then the verdict and the card.
void RelayServer::evaluateHealthLocked(relay::Snapshot& snap) {
  if (presence->HasTransport()) snap.SignalingStatus = presence->LiveStatus();
  snap.ClockDriftSec = presence->ClockDriftSec();
  ApplyHealthVerdict(snap, EvaluateHealth(snap, net.firewallKnown, net.firewallAllowed));
  snap.CompactDiagnosticText = FormatCompactDiagnosticCard(snap, net.firewallKnown, net.firewallAllowed);
}

std::string RelayServer::ExportLogText() {
  SupportReportInput in;
  in.Snapshot = Snapshot();
  {
    std::lock_guard<std::mutex> lock(mu);
    in.SignalURLs = {cfg.SignalURL, presence->EffectiveURL()};
  }
  in.LogFile = eventLog->FileText();
  in.ExportedAt = base::WallNow();
  return FormatSupportReport(in);
}

}  // namespace tessaro::relay
