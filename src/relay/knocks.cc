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
  f.hasTransport = signalTransport != nullptr;
  f.loopbackOnly = bindLoopbackOnly;
  f.idleAndStale = dataPlane->SessionCount() == 0 &&
                   (!lastEndpointRefreshAt || now - *lastEndpointRefreshAt > kRefreshAfterKnockIfOlder);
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

std::pair<base::Duration, bool> RelayServer::KnockClockOffset() { return clockOffset(); }

void RelayServer::RefreshForKnock(const base::ContextPtr& stop, bool refreshMode) {
  if (refreshMode) consoles->Scan(true);
  refreshEndpoints(stop, refreshMode);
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
  std::shared_ptr<signaling::Transport> transport;
  base::ContextPtr ctx;
  std::string relayID;
  base::Bytes secretCopy;
  {
    std::lock_guard<std::mutex> lock(mu);
    transport = signalTransport;
    ctx = signalCtx ? signalCtx : stopCtx;
    relayID = cfg.ID;
    secretCopy = secret;
  }
  if (!transport || !ctx) return false;
  signaling::HostAdvertisement ad;
  ad.RelayID = relayID;
  ad.UpdatedAt = signaling::UnixSecondsNow();
  ad.Endpoints = endpoints;
  ad.ReplyToKnockID = knockID;
  ad.Health = currentHealthDigest();
  auto st = transport->PublishHostAdvertisement(ctx, ad, secretCopy);
  if (!st) return false;
  std::lock_guard<std::mutex> lock(mu);
  if (isRunning) publications.ReplyPublished(base::MonoNow());
  return true;
}

}  // namespace tessaro::relay
