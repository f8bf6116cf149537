#include "signaling/multi.h"

#include <condition_variable>
#include <thread>

#include "base/task_group.h"

namespace tessaro::signaling {

namespace {

constexpr const char* kStatusNotConfigured = "跨平台信令未配置";
// Filled with the chosen server's label, the healthy count and the total, in that order.
constexpr const char* kStatusCombined = "{} [{}/{} 源可用]";

}  // namespace

MultiHTTPPubSubTransport::MultiHTTPPubSubTransport(std::vector<ServerPtr> transports)
    : transports_(std::move(transports)) {}

MultiHTTPPubSubTransport::~MultiHTTPPubSubTransport() {
  // A zero count means no publication's op is still running. Runners hold their own reference to
  // the counter, so its mutex stays valid for the last one to unlock even after this object is
  // gone.
  std::unique_lock<std::mutex> lock(inflight_->mu);
  inflight_->cv.wait(lock, [&] { return inflight_->running == 0; });
}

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
    // The first healthy server in list order lends its label, or the first server when none is
    // healthy. With three servers and only the first one down, the second's label is shown with
    // 2/3.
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
    // Offset and time are taken as one sample, so the offset returned belongs to the time
    // compared. On equal times the earlier server in the list wins.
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
  // Falling back to all servers means a publication is still tried when each one is unhealthy; the
  // result is empty only if no server is configured.
  return healthy.empty() ? transports_ : healthy;
}

base::Status MultiHTTPPubSubTransport::raceBool(
    const base::ContextPtr& ctx,
    const std::function<base::Status(const base::ContextPtr&, HTTPPubSubTransport&)>& op) const {
  auto candidates = activeCandidates();
  // Without this check the wait below would end at once, with 0 of 0 finished, and report the
  // initial Ok as a success.
  if (candidates.empty()) return base::Err("no signaling transport configured");
  // The runners own everything they use: a late one may outlive the call.
  struct race {
    std::mutex mu;
    std::condition_variable cv;
    size_t finished = 0;
    bool won = false;
    base::Status last = base::Ok();
  };
  // Shared ownership, because the call returns at the first success while other runners have yet
  // to write their result here.
  auto state = std::make_shared<race>();
  for (const auto& server : candidates) {
    {
      // Counted before the thread starts, so the destructor cannot see zero while a runner is
      // waiting to be scheduled.
      std::lock_guard<std::mutex> lock(inflight_->mu);
      inflight_->running++;
    }
    std::thread([state, server, op, ctx, counter = inflight_]() mutable {
      base::SetThreadName("signal-publish");
      base::Status st = base::Ok();
      {
        // Everything the request uses is let go before the count drops.
        auto s = std::move(server);
        auto o = std::move(op);
        auto c = std::move(ctx);
        st = o(c, *s);
      }
      {
        std::lock_guard<std::mutex> lock(state->mu);
        // Counts successes and failures alike. With three candidates, a failure followed by a
        // success gives finished 2 and won true, and the caller returns Ok while the third is
        // still running.
        state->finished++;
        if (st) {
          state->won = true;
        } else {
          state->last = std::move(st);
        }
        state->cv.notify_all();
      }
      state.reset();
      std::lock_guard<std::mutex> lock(counter->mu);
      counter->running--;
      counter->cv.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] { return state->won || state->finished == candidates.size(); });
  if (state->won) return base::Ok();
  return state->last;
}

base::Status MultiHTTPPubSubTransport::PublishHostAdvertisement(const base::ContextPtr& ctx,
                                                                const HostAdvertisement& ad,
                                                                base::ByteView secret) {
  // The advertisement and the secret are copied into the closure, since the caller's reference and
  // view may be gone when a late runner uses them.
  return raceBool(ctx, [ad, key = base::Bytes(secret.begin(), secret.end())](const base::ContextPtr& c,
                                                                             HTTPPubSubTransport& server) {
    return server.PublishHostAdvertisement(c, ad, key);
  });
}
// Each server receives its own copy of the hook, so the hook must cope with being called on behalf
// of several servers.
void MultiHTTPPubSubTransport::OnStreamRestored(std::function<void()> hook) {
  for (const auto& t : transports_) t->OnStreamRestored(hook);
}

void MultiHTTPPubSubTransport::OnLinkOutcome(LinkOutcomeHook hook) {
  for (const auto& t : transports_) t->OnLinkOutcome(hook);
}

void MultiHTTPPubSubTransport::WatchKnocks(const base::ContextPtr& ctx, std::string_view relayID,
                                           base::ByteView secret, const KnockCallback& onKnock) {
  if (transports_.empty()) return;
  base::TaskGroup watchers;
  for (const auto& server : transports_) {
    // Capturing the arguments by reference holds because Wait below keeps this frame alive until
    // the watchers end. They share one onKnock, which must therefore bear calls from several
    // threads; a knock arriving through two servers is not merged here.
    watchers.Go("signal-watch", [&, server] { server->WatchKnocks(ctx, relayID, secret, onKnock); });
  }
  watchers.Wait();
}

}  // namespace tessaro::signaling
