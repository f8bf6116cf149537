// The relay's side of the reachability part (controlplane/reachability.h):
// the sockets and facts a refresh works on, what its rounds lead to, and the
// pairing profile built from the facts.
#include "profile/pairing.h"
#include "profile/signal_url.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

bool RelayServer::EnsureIPv4Socket(const std::string& ifaceName) {
  return dataPlane->EnsureIPv4Socket(ifaceName);
}

std::pair<int, int> RelayServer::BindIPv6Addresses(const std::vector<std::string>& addrs, uint16_t port,
                                                   const std::map<std::string, std::string>& ifaceByAddr) {
  return dataPlane->BindIPv6Addresses(addrs, port, ifaceByAddr);
}

std::vector<std::string> RelayServer::BoundIPv6Addresses(const std::vector<std::string>& among) {
  return dataPlane->BoundIPv6Addresses(among);
}

relaySocketPtr RelayServer::IPv4Socket() {
  std::lock_guard<std::mutex> lock(mu);
  return isRunning ? dataPlane->IPv4Socket() : nullptr;
}

std::vector<relaySocketPtr> RelayServer::IPv6Sockets() { return dataPlane->IPv6Sockets(); }

size_t RelayServer::SessionCount() { return dataPlane->SessionCount(); }

uint16_t RelayServer::BoundPort() { return dataPlane->BoundPort(); }

std::optional<ReachabilityHost::RunFacts> RelayServer::ReachRunFacts() {
  std::lock_guard<std::mutex> lock(mu);
  if (!isRunning) return std::nullopt;
  ReachabilityHost::RunFacts f;
  f.port = boundPort;
  f.loopbackOnly = bindLoopbackOnly;
  f.checkFirewall = platform == "windows" && !disableSideEffects;
  f.stop = stopCtx;
  f.facts = net;
  return f;
}

bool RelayServer::UpdateFacts(const std::function<bool(NetworkFacts&)>& change) {
  std::lock_guard<std::mutex> lock(mu);
  if (!isRunning) return false;
  if (change(net)) rebuildProfileLocked();
  return true;
}

void RelayServer::ReachLog(const std::string& message, LogLevel level) { appendLog(message, level); }

void RelayServer::ReachState(const StateLine& line) { reportState(line); }

void RelayServer::ReachChanged() { notifyChange(true); }

void RelayServer::PublishEndpoints(bool force) { presence->Publish(force); }

void RelayServer::PublicAddressMoved() {
  // The knock stream went out from the old address: its connection may be
  // gone without a word, so it is opened anew rather than left to its
  // idle limit. (Not here: signaling's lock comes before the refresh's.)
  // The new watch's context carries the advertisement of the new address.
  controlTasks.Go("relay-signal-restart", [this] {
    if (presence->StartOrRestart()) presence->Publish(true);
  });
}

bool RelayServer::AdvertisementQuietFor(base::Duration quiet) {
  return presence->AdvertisementQuietFor(quiet);
}

bool RelayServer::NoConsolesKnown() { return consoles->Empty(); }

void RelayServer::ScanConsoles(bool full) { consoles->Scan(full); }

void RelayServer::rebuildProfileLocked() {
  uint16_t port = boundPort != 0 ? boundPort : cfg.Port;
  std::string signal = presence->EffectiveURL();
  if (auto n = profile::NormalizeSignalURL(cfg.SignalURL); n && n->Disabled) signal = "off";
  profile::Profile p;
  p.ID = cfg.ID;
  p.Name = cfg.Name;
  p.Secret = secret;
  p.Port = port;
  p.Endpoints = AdvertisedEndpoints(net, port, cfg.CustomHost, bindLoopbackOnly);
  p.SignalURL = signal;
  p.Platform = platform;
  p.UpdatedAt = base::WallNow();
  currentProfile = std::move(p);
}

}  // namespace tessaro::relay
