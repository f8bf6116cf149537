// What a knock does: the age check, once per knock ID, the punch bursts and
// the reply with its refresh.
#include "relay/controlplane/knock_responder.h"

#include <fmt/format.h>

#include <cmath>

#include "base/strings.h"
#include "protocol/packets.h"
#include "protocol/seal.h"
#include "protocol/status_fit.h"
#include "signaling/messages.h"

namespace tessaro::relay {

namespace {

constexpr double kSkewWarnAboveSec = 45;
constexpr auto kSkewWarnInterval = std::chrono::minutes(5);
constexpr auto kDropWarnInterval = std::chrono::seconds(30);
constexpr size_t kHandledKnocksLimit = 64;
constexpr size_t kActiveBurstsLimit = 32;
constexpr size_t kKnockIDLogBytes = 8;
constexpr const char* kModeRefresh = "refresh";
constexpr const char* kModeShownWhenEmpty = "probe";

// True when the throttle lets a message through now (and restarts it).
bool throttleAllows(std::optional<base::MonoTime>& last, base::Duration interval) {
  auto now = base::MonoNow();
  if (last && now - *last < interval) return false;
  last = now;
  return true;
}

}  // namespace

void KnockResponder::HandleKnock(const signaling::KnockPayload& knock) {
  auto created = signaling::CreatedAtTime(knock);
  if (!created) return;
  double rawAge = std::chrono::duration<double>(base::WallNow() - *created).count();
  auto [offset, known] = host_.KnockClockOffset();
  std::optional<double> offsetSec;
  if (known) offsetSec = std::chrono::duration<double>(offset).count();
  knockClockVerdict age = judgeKnockAge(rawAge, offsetSec);
  long long roundedAge = std::llround(rawAge);

  if (!age.pass) {
    bool logIt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++counters_.knocksDroppedClock;
      logIt = throttleAllows(lastDropWarnAt_, kDropWarnInterval);
    }
    if (logIt) {
      host_.KnockLog(fmt::format("丢弃超时敲门（时间偏差约 {} 秒），请同步本机系统时间", roundedAge));
    } else {
      host_.KnockChanged();
    }
    return;
  }
  if (std::fabs(rawAge) > kSkewWarnAboveSec) {
    bool logIt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      logIt = throttleAllows(lastSkewWarnAt_, kSkewWarnInterval);
    }
    if (logIt) {
      host_.KnockLog(
          fmt::format("检测到本机系统时间偏差约 {} 秒（已自动兼容放行，建议同步系统时间）", roundedAge));
    }
  }

  std::string id(base::TrimSpace(knock.KnockID));
  if (id.empty()) return;
  bool refreshMode = base::EqualFoldASCII(base::TrimSpace(knock.Mode), kModeRefresh);

  KnockHost::RunFacts run = host_.KnockRunFacts();
  if (!run.running) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handled_.count(id) != 0) return;
    if (handled_.size() >= kHandledKnocksLimit) handled_.clear();
    handled_[id] = base::MonoNow();
    ++counters_.knocksReceived;
  }
  bool refreshAfter = !run.loopbackOnly && (refreshMode || run.idleAndStale);

  std::vector<std::string> shown;
  for (const auto& e : knock.ClientEndpoints) shown.push_back(profile::DisplayAddress(e));
  host_.KnockLog(fmt::format("收到手机打洞敲门 {}… [{}] → {}", id.substr(0, kKnockIDLogBytes),
                             knock.Mode.empty() ? std::string(kModeShownWhenEmpty) : knock.Mode,
                             base::Join(shown, ", ")));

  firePunchBurst(run.stop, id, knock.ClientEndpoints);
  if (run.hasTransport) {
    tasks_.Go("relay-knock-reply",
              [this, stop = run.stop, id, refreshMode, refreshAfter, endpoints = run.endpoints] {
                replyTask(stop, id, refreshMode, refreshAfter, endpoints);
              });
  }
}

void KnockResponder::replyTask(base::ContextPtr stop, std::string knockID, bool refreshMode,
                               bool refreshAfter, std::vector<profile::Endpoint> endpoints) {
  bool firstSent = false;
  if (!refreshMode && !endpoints.empty()) firstSent = host_.PublishKnockReply(knockID, endpoints);
  if (refreshAfter && stop && !stop->IsDone()) host_.RefreshForKnock(stop, refreshMode);
  auto now = host_.KnockEndpointsNow();
  if (!now || now->empty()) return;
  if (!refreshMode && firstSent && *now == endpoints) return;
  (void)host_.PublishKnockReply(knockID, *now);
}

void KnockResponder::firePunchBurst(const base::ContextPtr& ctx, const std::string& knockID,
                                    const std::vector<profile::Endpoint>& endpoints) {
  if (endpoints.empty() || !ctx) return;
  std::set<std::string> targets;
  for (const auto& e : endpoints) {
    if (auto r = resolveEndpointUDPAddr(e.Host, e.Port, e.Kind)) targets.insert(r->addr.String());
  }
  if (targets.empty()) return;
  base::Duration scale;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (punchTargets_.size() > kActiveBurstsLimit) punchTargets_.clear();
    punchTargets_[knockID] = targets;
    scale = punchTimeScale_;
  }
  sendPunchRound(knockID, endpoints, 0, false);
  tasks_.Go("relay-punch", [this, ctx, knockID, endpoints, scale] {
    for (int round = 1; round < kPunchRounds; ++round) {
      if (ctx->WaitFor((kPunchScheduleMs[round] - kPunchScheduleMs[round - 1]) * scale)) return;
      sendPunchRound(knockID, endpoints, round, round == kPunchRounds - 1);
    }
  });
}

void KnockResponder::sendPunchRound(const std::string& knockID,
                                    const std::vector<profile::Endpoint>& endpoints, int round, bool last) {
  std::set<std::string> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = punchTargets_.find(knockID);
    if (it == punchTargets_.end()) return;
    targets = it->second;
    if (last) punchTargets_.erase(it);
  }
  if (targets.empty()) return;
  auto facts = host_.KnockPunchFacts();
  if (!facts) return;
  protocol::Status status = protocol::FitStatus(
      facts->status, protocol::StatusRoomInPunch(protocol::MaxAgreedDatagramSize, knockID.size()));
  base::Bytes body = protocol::EncodePunch(knockID, status.Name, status.Port, status.LANIPv4,
                                           status.GlobalIPv6s, status.ExternalIPv4, status.Hosts,
                                           status.RelayVersion, status.Capabilities, status.Health);
  base::Bytes wire;
  int attempted = 0;
  int sent = 0;
  auto sendOne = [&](const relaySocketPtr& sock, const UDPAddr& to, int ttl) {
    // Each datagram gets its own nonce: the same key seals every punch.
    if (!protocol::SealWithAEADInto(wire, protocol::TypePunch, 0, protocol::RandomNonceCounter(true), body,
                                    facts->psk.get())) {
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
      for (const auto& sock : facts->v6) sendOne(sock, r->addr, 0);
    } else if (facts->v4) {
      for (const auto& p : planIPv4Punch(r->addr, round, facts->loopbackOnly))
        sendOne(facts->v4, p.to, p.ttl);
    }
  }
  if (attempted == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    counters_.punchesSent += static_cast<uint64_t>(sent);
  }
  host_.KnockChanged();
}

void KnockResponder::CancelPunchesToward(const UDPAddr& from) {
  std::lock_guard<std::mutex> lock(mu_);
  cancelPunchTargets(punchTargets_, from);
}

void KnockResponder::BeginRun() {
  std::lock_guard<std::mutex> lock(mu_);
  handled_.clear();
  counters_.punchesSent = 0;
}

void KnockResponder::EndRun() {
  std::lock_guard<std::mutex> lock(mu_);
  punchTargets_.clear();
}

KnockResponder::Counters KnockResponder::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

size_t KnockResponder::ActiveBursts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return punchTargets_.size();
}

void KnockResponder::SetPunchTimeScale(base::Duration scale) {
  std::lock_guard<std::mutex> lock(mu_);
  punchTimeScale_ = scale;
}

}  // namespace tessaro::relay
