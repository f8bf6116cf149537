#include "signaling/multi.h"

#include <condition_variable>
#include <deque>

#include "base/task_group.h"

namespace tessaro::signaling {

namespace {

constexpr const char* kStatusNotConfigured = "跨平台信令未配置";
constexpr const char* kStatusCombined = "{} [{}/{} 源可用]";

}  // namespace

MultiHTTPPubSubTransport::MultiHTTPPubSubTransport(std::vector<ServerPtr> transports)
    : transports_(std::move(transports)) {}

base::Result<HostAdvertisement> MultiHTTPPubSubTransport::FetchHostAdvertisement(const base::ContextPtr&,
                                                                                 std::string_view,
                                                                                 base::ByteView) {
  return base::Err(ErrPhoneSideOnly);
}

base::Result<KnockPayload> MultiHTTPPubSubTransport::FetchKnock(const base::ContextPtr&, std::string_view,
                                                                base::ByteView) {
  return base::Err(ErrPhoneSideOnly);
}

base::Status MultiHTTPPubSubTransport::SendKnock(const base::ContextPtr&, const KnockPayload&,
                                                 std::string_view, base::ByteView) {
  return base::Err(ErrPhoneSideOnly);
}

std::string MultiHTTPPubSubTransport::StatusLabel() const {
  if (transports_.empty()) return kStatusNotConfigured;
  int healthy = 0;
  const HTTPPubSubTransport* shown = nullptr;
  for (const auto& t : transports_) {
    if (!t->IsHealthy()) continue;
    healthy++;
    if (!shown) shown = t.get();
  }
  if (!shown) shown = transports_.front().get();
  std::string label = shown->StatusLabel();
  if (transports_.size() == 1) return label;
  return fmt::format(kStatusCombined, label, healthy, transports_.size());
}

std::pair<base::Duration, bool> MultiHTTPPubSubTransport::ClockOffset() const {
  std::optional<HTTPPubSubTransport::ClockSample> best;
  for (const auto& t : transports_) {
    auto s = t->LastClockSample();
    if (!s.known) continue;
    if (!best || s.at > best->at) best = s;
  }
  if (!best) return {base::Duration::zero(), false};
  return {best->offset, true};
}

std::vector<MultiHTTPPubSubTransport::ServerPtr> MultiHTTPPubSubTransport::activeCandidates() const {
  std::vector<ServerPtr> healthy;
  for (const auto& t : transports_) {
    if (t->IsHealthy()) healthy.push_back(t);
  }
  return healthy.empty() ? transports_ : healthy;
}

base::Status MultiHTTPPubSubTransport::raceBool(
    const base::ContextPtr& ctx,
    const std::function<base::Status(const base::ContextPtr&, HTTPPubSubTransport&)>& op) const {
  auto candidates = activeCandidates();
  if (candidates.empty()) return base::Err("no signaling transport configured");
  auto [raceCtx, cancel] = base::WithCancel(ctx);

  // Room for every result, so no runner ever waits on the collector.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Status> results;
  base::TaskGroup runners;
  for (const auto& server : candidates) {
    runners.Go("signal-publish", [&, server, raceCtx = raceCtx] {
      base::Status st = op(raceCtx, *server);
      std::lock_guard<std::mutex> lock(mu);
      results.push_back(std::move(st));
      cv.notify_one();
    });
  }
  base::Status outcome = base::Ok();
  size_t seen = 0;
  bool won = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    while (seen < candidates.size() && !won) {
      cv.wait(lock, [&] { return !results.empty(); });
      base::Status st = std::move(results.front());
      results.pop_front();
      seen++;
      if (st) {
        won = true;
      } else {
        outcome = st;
      }
    }
  }
  // The losers' requests end at once on the cancelled context; waiting for
  // them keeps every runner from outliving the call.
  cancel();
  runners.Wait();
  if (won) return base::Ok();
  return outcome;
}

base::Status MultiHTTPPubSubTransport::PublishHostAdvertisement(const base::ContextPtr& ctx,
                                                                const HostAdvertisement& ad,
                                                                base::ByteView secret) {
  return raceBool(ctx, [&](const base::ContextPtr& c, HTTPPubSubTransport& server) {
    return server.PublishHostAdvertisement(c, ad, secret);
  });
}

void MultiHTTPPubSubTransport::WatchKnocks(const base::ContextPtr& ctx, std::string_view relayID,
                                           base::ByteView secret, const KnockCallback& onKnock) {
  if (transports_.empty()) return;
  base::TaskGroup watchers;
  for (const auto& server : transports_) {
    watchers.Go("signal-watch", [&, server] { server->WatchKnocks(ctx, relayID, secret, onKnock); });
  }
  watchers.Wait();
}

}  // namespace tessaro::signaling
