// What the data plane asks of the relay (DataPlaneHost), and the settings the
// relay pushes into it whenever the configuration changes.
#include "discovery/console_info.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

void RelayServer::configureDataPlaneLocked() {
  DataPlaneSettings settings;
  settings.secret = secret;
  settings.psk = pskAEAD;
  settings.allowedTCPPorts = allowedTCPPorts;
  settings.allowedUDPPorts = allowedUDPPorts;
  settings.maxSessions = effectiveMaxSessionsLocked();
  dataPlane->Configure(std::move(settings));
}

void RelayServer::DataPlaneLog(const std::string& message, LogLevel level) { appendLog(message, level); }

void RelayServer::DataPlaneChanged(bool force) { notifyChange(force); }

void RelayServer::HandshakeFrom(const UDPAddr& from) { knocks->CancelPunchesToward(from); }

void RelayServer::StunAnswer(base::ByteView data, const UDPAddr& from) { stunProbe->Deliver(data, from); }

protocol::Status RelayServer::PhoneStatus() { return currentStatus(); }

base::Json RelayServer::ServiceCatalog() {
  std::lock_guard<std::mutex> lock(mu);
  return buildServiceCatalogLocked();
}

LANRoute RelayServer::LANFacts() {
  std::lock_guard<std::mutex> lock(mu);
  return {net.lanIPv4, net.lanNetmask, net.lanInterface};
}

std::optional<std::string> RelayServer::ConsoleAddress(const std::string& hostID) {
  return consoles->AddressOf(hostID);
}

uint16_t RelayServer::ConsoleDiscoveryPort() { return consoles->DiscoveryPort(); }

void RelayServer::ConsoleWakeSent(const std::string& target, const std::string& hostID) {
  consoles->TrackWake(target, hostID);
}

base::Status RelayServer::WakeOnLAN(const std::string& key, const std::string& ip,
                                    const std::string& broadcast) {
  return SendWOL(key, ip, broadcast);
}

void RelayServer::RelaySocketRetired(bool ipv6) {
  if (ipv6) {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning) return;
    net.globalIPv6s = dataPlane->BoundIPv6Addresses(net.globalIPv6s);
    rebuildProfileLocked();
  }
  reach->TriggerNetworkRecovery();
}

}  // namespace tessaro::relay
