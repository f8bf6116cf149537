// The relay's side of the knock responder (knock_responder.h): the facts of
// the run a knock finds, the sockets punches leave from, and the host
// advertisement that answers a knock.
#include "base/strings.h"
#include "relay/relay_server.h"
#include "signaling/messages.h"
#include "signaling/transport.h"

namespace tessaro::relay {

namespace {

constexpr auto kRefreshAfterKnockIfOlder = std::chrono::seconds(60);

}  // namespace

KnockHost::RunFacts RelayServer::KnockRunFacts() {
  KnockHost::RunFacts f;
  std::lock_guard<std::mutex> lock(mu);
  auto now = base::MonoNow();
  f.running = isRunning;
  f.stop = stopCtx;
  f.hasTransport = presence->HasTransport();
  f.loopbackOnly = bindLoopbackOnly;
  std::optional<base::MonoTime> refreshedAt = reach->LastRefreshAt();
  f.idleAndStale =
      dataPlane->SessionCount() == 0 && (!refreshedAt || now - *refreshedAt > kRefreshAfterKnockIfOlder);
  f.endpoints = currentProfile.Endpoints;
  return f;
}

std::optional<KnockHost::PunchFacts> RelayServer::KnockPunchFacts() {
  std::lock_guard<std::mutex> lock(mu);
  if (!isRunning) return std::nullopt;
  PunchFacts f;
  f.v4 = dataPlane->IPv4Socket();
  f.v6 = dataPlane->IPv6Sockets();
  f.psk = pskAEAD;
  f.status = statusLocked();
  f.loopbackOnly = bindLoopbackOnly;
  return f;
}

std::pair<base::Duration, bool> RelayServer::KnockClockOffset() { return presence->ClockOffset(); }

void RelayServer::RefreshForKnock(const base::ContextPtr& stop, bool refreshMode) {
  if (refreshMode) consoles->Scan(true);
  reach->RefreshEndpoints(stop, refreshMode);
}

std::optional<std::vector<profile::Endpoint>> RelayServer::KnockEndpointsNow() {
  std::lock_guard<std::mutex> lock(mu);
  if (!isRunning) return std::nullopt;
  return currentProfile.Endpoints;
}

void RelayServer::KnockLog(const std::string& message) { appendLog(message); }

void RelayServer::KnockChanged() { notifyChange(false); }

bool RelayServer::PublishKnockReply(const std::string& knockID,
                                    const std::vector<profile::Endpoint>& endpoints) {
  return presence->PublishKnockReply(knockID, endpoints);
}

}  // namespace tessaro::relay
