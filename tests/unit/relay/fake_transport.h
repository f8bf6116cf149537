// A signaling transport in the test's process: it records the host
// advertisements published (opening each with the relay's secret, as a phone
// would), can hold or fail a publication, and hands knocks and link outcomes
// to the relay's watch on request.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "signaling/envelope.h"
#include "signaling/messages.h"
#include "signaling/transport.h"

namespace tessaro::relay::testing {

// A signaling transport that records publications and hands knocks to the
// relay's watch callback on request.
class FakeTransport : public signaling::Transport,
                      public signaling::ClockOffsetProvider,
                      public signaling::HealthReporter {
 public:
  base::Result<signaling::HostAdvertisement> FetchHostAdvertisement(const base::ContextPtr&, std::string_view,
                                                                    base::ByteView) override {
    return base::Err(signaling::ErrPhoneSideOnly);
  }
  base::Result<signaling::KnockPayload> FetchKnock(const base::ContextPtr&, std::string_view,
                                                   base::ByteView) override {
    return base::Err(signaling::ErrPhoneSideOnly);
  }
  base::Status SendKnock(const base::ContextPtr&, const signaling::KnockPayload&, std::string_view,
                         base::ByteView) override {
    return base::Err(signaling::ErrPhoneSideOnly);
  }
  base::Status PublishHostAdvertisement(const base::ContextPtr& ctx, const signaling::HostAdvertisement& ad,
                                        base::ByteView secret) override {
    std::unique_lock<std::mutex> lock(mu);
    // The envelope must open with the relay's secret, as the phone opens it.
    auto sealed = signaling::SealEnvelopeBase64URL(ad, secret);
    if (!sealed) return base::Err(sealed.error());
    published.push_back(ad);
    publishOrder.push_back(++sequence);
    if (onPublish) {
      auto hook = onPublish;
      lock.unlock();
      hook();
      lock.lock();
    }
    cv.notify_all();
    cv.wait(lock, [&] { return !hold || ctx->IsDone(); });
    if (failPublish) return base::Err("信令发布失败 HTTP 503");
    return base::Ok();
  }
  std::string StatusLabel() const override {
    std::lock_guard<std::mutex> lock(mu);
    return label;
  }
  void WatchKnocks(const base::ContextPtr& ctx, std::string_view, base::ByteView,
                   const signaling::KnockCallback& onKnock) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      callback = onKnock;
      ++watchStarts;
      cv.notify_all();
    }
    ctx->Wait();
    std::lock_guard<std::mutex> lock(mu);
    callback = nullptr;
    cv.notify_all();
  }
  std::pair<base::Duration, bool> ClockOffset() const override {
    std::lock_guard<std::mutex> lock(mu);
    if (!offset) return {base::Duration::zero(), false};
    return {*offset, true};
  }
  bool IsHealthy() const override {
    std::lock_guard<std::mutex> lock(mu);
    return healthy;
  }
  void OnLinkOutcome(signaling::LinkOutcomeHook hook) override {
    std::lock_guard<std::mutex> lock(mu);
    outcomeHook = std::move(hook);
  }
  // Tells the relay an attempt's outcome, as a server's watch or publication would.
  void tell(const signaling::LinkOutcome& o) {
    signaling::LinkOutcomeHook hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      hook = outcomeHook;
    }
    ASSERT_TRUE(hook != nullptr);
    hook(o);
  }

  // Delivers a knock on the test's thread, as a second server's watch would.
  void knock(const signaling::KnockPayload& k) {
    signaling::KnockCallback cb;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(3), [&] { return callback != nullptr; });
      cb = callback;
    }
    ASSERT_TRUE(cb != nullptr);
    cb(k);
  }
  size_t publishedCount() {
    std::lock_guard<std::mutex> lock(mu);
    return published.size();
  }
  std::vector<signaling::HostAdvertisement> ads() {
    std::lock_guard<std::mutex> lock(mu);
    return published;
  }
  bool watching() {
    std::lock_guard<std::mutex> lock(mu);
    return callback != nullptr;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  int next() {
    std::lock_guard<std::mutex> lock(mu);
    return ++sequence;
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<signaling::HostAdvertisement> published;
  std::vector<int> publishOrder;
  std::function<void()> onPublish;
  int sequence = 0;
  signaling::KnockCallback callback;
  signaling::LinkOutcomeHook outcomeHook;
  int watchStarts = 0;
  bool hold = false;
  bool failPublish = false;
  bool healthy = true;
  std::optional<base::Duration> offset;
  std::string label = "加密信令实时待命 (fake)";
};

}  // namespace tessaro::relay::testing
