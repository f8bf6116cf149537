// Knock handling and hole punching: a phone away from home knocks through
// the signaling server; the relay checks the knock's age against its clock,
// acts on each knock once, fires bursts of sealed punch datagrams at the
// phone's endpoints from its own sockets (opening its NAT towards the phone)
// and answers with a host advertisement naming the knock. A probe or hello
// that arrives from a punched address ends the bursts towards it.
#include <cmath>

#include "base/strings.h"
#include "protocol/packets.h"
#include "protocol/seal.h"
#include "protocol/status_fit.h"
#include "relay/relay_server.h"
#include "signaling/messages.h"
#include "signaling/transport.h"

namespace tessaro::relay {

namespace {

constexpr double kSkewWarnAboveSec = 45;
constexpr auto kSkewWarnInterval = std::chrono::minutes(5);
constexpr auto kDropWarnInterval = std::chrono::seconds(30);
constexpr size_t kHandledKnocksLimit = 64;
constexpr size_t kActiveBurstsLimit = 32;
constexpr auto kRefreshAfterKnockIfOlder = std::chrono::seconds(60);
constexpr size_t kKnockIDLogBytes = 8;
constexpr const char* kModeRefresh = "refresh";
constexpr const char* kModeShownWhenEmpty = "probe";

}  // namespace

void RelayServer::handleIncomingKnock(const signaling::KnockPayload& knock) {
  auto created = signaling::CreatedAtTime(knock);
  if (!created) return;
  double rawAge = std::chrono::duration<double>(base::WallNow() - *created).count();
  auto [offset, known] = clockOffset();
  std::optional<double> offsetSec;
  if (known) offsetSec = std::chrono::duration<double>(offset).count();
  knockClockVerdict age = judgeKnockAge(rawAge, offsetSec);
  long long roundedAge = std::llround(rawAge);

  if (!age.pass) {
    bool logIt = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++knocksDroppedClock;
      auto now = base::MonoNow();
      if (!lastClockDropWarnAt || now - *lastClockDropWarnAt >= kDropWarnInterval) {
        lastClockDropWarnAt = now;
        logIt = true;
      }
    }
    if (logIt) {
      appendLog(fmt::format("丢弃超时敲门（时间偏差约 {} 秒），请同步本机系统时间", roundedAge));
    } else {
      notifyChange(false);
    }
    return;
  }
  if (std::fabs(rawAge) > kSkewWarnAboveSec) {
    bool logIt = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto now = base::MonoNow();
      if (!lastClockSkewWarnAt || now - *lastClockSkewWarnAt >= kSkewWarnInterval) {
        lastClockSkewWarnAt = now;
        logIt = true;
      }
    }
    if (logIt) {
      appendLog(
          fmt::format("检测到本机系统时间偏差约 {} 秒（已自动兼容放行，建议同步系统时间）", roundedAge));
    }
  }

  std::string id(base::TrimSpace(knock.KnockID));
  if (id.empty()) return;
  bool refreshMode = base::EqualFoldASCII(base::TrimSpace(knock.Mode), kModeRefresh);

  bool refreshAfter;
  base::ContextPtr stop;
  bool hasTransport;
  std::vector<profile::Endpoint> endpoints;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning || handledKnockIDs.count(id) != 0) return;
    if (handledKnockIDs.size() >= kHandledKnocksLimit) handledKnockIDs.clear();
    auto now = base::MonoNow();
    handledKnockIDs[id] = now;
    ++knocksReceived;
    refreshAfter =
        !bindLoopbackOnly &&
        (refreshMode || (sessions.empty() && (!lastEndpointRefreshAt ||
                                              now - *lastEndpointRefreshAt > kRefreshAfterKnockIfOlder)));
    stop = stopCtx;
    hasTransport = signalTransport != nullptr;
    endpoints = currentProfile.Endpoints;
  }

  std::vector<std::string> shown;
  for (const auto& e : knock.ClientEndpoints) shown.push_back(profile::DisplayAddress(e));
  appendLog(fmt::format("收到手机打洞敲门 {}… [{}] → {}", id.substr(0, kKnockIDLogBytes),
                        knock.Mode.empty() ? std::string(kModeShownWhenEmpty) : knock.Mode,
                        base::Join(shown, ", ")));

  firePunchBurst(stop, id, knock.ClientEndpoints);
  if (hasTransport) {
    controlTasks.Go("relay-knock-reply", [this, stop, id, refreshMode, refreshAfter, endpoints] {
      knockReplyTask(stop, id, refreshMode, refreshAfter, endpoints);
    });
  }
}

void RelayServer::knockReplyTask(base::ContextPtr stop, std::string knockID, bool refreshMode,
                                 bool refreshAfter, std::vector<profile::Endpoint> endpoints) {
  bool firstSent = false;
  if (!refreshMode && !endpoints.empty()) firstSent = publishKnockReply(knockID, endpoints);
  if (refreshAfter && stop && !stop->IsDone()) {
    if (refreshMode) scanLANHosts(true);
    refreshEndpoints(stop, refreshMode);
  }
  std::vector<profile::Endpoint> now;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning) return;
    now = currentProfile.Endpoints;
  }
  if (now.empty()) return;
  if (!refreshMode && firstSent && now == endpoints) return;
  (void)publishKnockReply(knockID, now);
}

bool RelayServer::publishKnockReply(const std::string& knockID,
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
  if (isRunning) lastHostPublishAt = base::MonoNow();
  return true;
}

void RelayServer::firePunchBurst(const base::ContextPtr& ctx, const std::string& knockID,
                                 const std::vector<profile::Endpoint>& endpoints) {
  if (endpoints.empty() || !ctx) return;
  std::set<std::string> targets;
  for (const auto& e : endpoints) {
    if (auto r = resolveEndpointUDPAddr(e.Host, e.Port, e.Kind)) targets.insert(r->addr.String());
  }
  if (targets.empty()) return;
  base::Duration scale;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (activePunchTargets.size() > kActiveBurstsLimit) activePunchTargets.clear();
    activePunchTargets[knockID] = targets;
    scale = punchTimeScale;
  }
  sendPunchRound(knockID, endpoints, 0, false);
  controlTasks.Go("relay-punch", [this, ctx, knockID, endpoints, scale] {
    for (int round = 1; round < kPunchRounds; ++round) {
      if (ctx->WaitFor((kPunchScheduleMs[round] - kPunchScheduleMs[round - 1]) * scale)) return;
      sendPunchRound(knockID, endpoints, round, round == kPunchRounds - 1);
    }
  });
}

void RelayServer::sendPunchRound(const std::string& knockID, const std::vector<profile::Endpoint>& endpoints,
                                 int round, bool last) {
  std::set<std::string> targets;
  bool loopbackOnly;
  relaySocketPtr v4;
  std::vector<relaySocketPtr> v6;
  protocol::AEADPtr psk;
  protocol::Status status;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!isRunning) return;
    auto it = activePunchTargets.find(knockID);
    if (it == activePunchTargets.end()) return;
    targets = it->second;
    if (last) activePunchTargets.erase(it);
    if (targets.empty()) return;
    loopbackOnly = bindLoopbackOnly;
    v4 = ipv4Sock;
    for (const auto& [addr, sock] : ipv6Socks) {
      if (sock) v6.push_back(sock);
    }
    psk = pskAEAD;
    status = statusLocked();
  }
  status = protocol::FitStatus(std::move(status),
                               protocol::StatusRoomInPunch(protocol::MaxAgreedDatagramSize, knockID.size()));
  base::Bytes body = protocol::EncodePunch(knockID, status.Name, status.Port, status.LANIPv4,
                                           status.GlobalIPv6s, status.ExternalIPv4, status.Hosts,
                                           status.RelayVersion, status.Capabilities, status.Health);
  base::Bytes wire;
  int attempted = 0;
  int sent = 0;
  auto sendOne = [&](const relaySocketPtr& sock, const UDPAddr& to, int ttl) {
    // Each datagram gets its own nonce: the same key seals every punch.
    if (!protocol::SealWithAEADInto(wire, protocol::TypePunch, 0, protocol::RandomNonceCounter(true), body,
                                    psk.get())) {
      return;
    }
    ++attempted;
    bool ok = ttl > 0 ? sock->sendWithTTL(wire, to, ttl) : sock->send(wire, to);
    if (ok) ++sent;
  };
  for (const auto& e : endpoints) {
    auto r = resolveEndpointUDPAddr(e.Host, e.Port, e.Kind);
    if (!r || targets.count(r->addr.String()) == 0) continue;
    if (r->isIPv6) {
      for (const auto& sock : v6) sendOne(sock, r->addr, 0);
    } else if (v4) {
      for (const auto& p : planIPv4Punch(r->addr, round, loopbackOnly)) sendOne(v4, p.to, p.ttl);
    }
  }
  if (attempted == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    punchesSent += static_cast<uint64_t>(sent);
  }
  notifyChange(false);
}

void RelayServer::cancelActivePunchesLocked(const UDPAddr& from) {
  cancelPunchTargets(activePunchTargets, from);
}

void RelayServer::clearPunchTargetsLocked() { activePunchTargets.clear(); }

}  // namespace tessaro::relay
