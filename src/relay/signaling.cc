// The relay's side of its signaling presence (signaling_presence.h): the run
// and identity an advertisement carries, what is advertised now, and where
// knocks go.
#include "relay/relay_server.h"
#include "signaling/messages.h"

namespace tessaro::relay {

std::optional<SignalingHost::RunFacts> RelayServer::SignalRunFacts() {
  std::lock_guard<std::mutex> lock(mu);
  if (!isRunning) return std::nullopt;
  return SignalingHost::RunFacts{stopCtx, cfg.ID, secret};
}

void RelayServer::WithPublishFacts(const std::function<void(const PublishFacts&)>& decide) {
  std::lock_guard<std::mutex> lock(mu);
  if (!isRunning) return;
  PublishFacts f;
  f.run = {stopCtx, cfg.ID, secret};
  f.endpoints = currentProfile.Endpoints;
  f.hasIPv6 = !net.globalIPv6s.empty();
  decide(f);
}

bool RelayServer::SignalRunning() { return IsRunning(); }

std::optional<protocol::HealthDigest> RelayServer::SignalHealthDigest() { return currentHealthDigest(); }

void RelayServer::SignalLog(const std::string& message) { appendLog(message); }

void RelayServer::SignalState(const StateLine& line) { reportState(line); }

void RelayServer::KnockArrived(const signaling::KnockPayload& knock) { knocks->HandleKnock(knock); }

void RelayServer::resetRunMemoryLocked() {
  knocks->BeginRun();
  consoles->EndRun();
  forgetPublicationsLocked();
}

}  // namespace tessaro::relay
