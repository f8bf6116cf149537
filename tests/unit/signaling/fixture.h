// Shared by the transport tests: an in-process publish/subscribe server on
// 127.0.0.1, shortened timings, a collector for delivered knocks and a
// watch running on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "signaling/envelope.h"
#include "signaling/http_pubsub.h"
#include "tools/labsim/pubsub/server.h"

namespace tessaro::signaling::testing {

using namespace std::chrono_literals;

inline const base::Bytes kSecret(32, 0x42);
inline const base::Bytes kOtherSecret(32, 0x17);
inline constexpr const char* kRelayID = "relay-test-1";

inline base::ContextPtr bg() { return base::Context::Background(); }

inline TransportTimings fastTimings() {
  TransportTimings t;
  t.publishTimeout = 1500ms;
  t.streamIdle = 600ms;
  t.goodConnection = 700ms;
  t.reconnectAfterGood = 50ms;
  t.backoffStart = 100ms;
  t.backoffMax = 500ms;
  t.rateLimitedBackoff = 500ms;
  t.cooldown = 60s;
  return t;
}

inline KnockPayload knock(const std::string& id) {
  KnockPayload k;
  k.KnockID = id;
  k.CreatedAt = UnixSecondsNow();
  k.ClientEndpoints = {{"198.51.100.9", 40000, "externalIPv4"}};
  k.Mode = "probe";
  return k;
}

inline std::string knockTopic() { return *ChannelTopic(kRelayID, kSecret, kPurposeKnock); }
inline std::string hostTopic() { return *ChannelTopic(kRelayID, kSecret, kPurposeHost); }
inline std::string sealed(const KnockPayload& k, const base::Bytes& secret = kSecret) {
  return *SealEnvelopeBase64URL(k, secret);
}

// Knocks as the watch delivers them, awaited by count.
class KnockLog {
 public:
  KnockCallback Callback() {
    return [this](const KnockPayload& k) {
      std::lock_guard<std::mutex> lock(mu_);
      knocks_.push_back(k);
      cv_.notify_all();
    };
  }
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return knocks_.size() >= n; });
  }
  bool WaitID(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& k : knocks_) {
        if (k.KnockID == id) return true;
      }
      return false;
    });
  }
  // The distinct knock IDs in order of first arrival.
  std::vector<std::string> IDs() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> ids;
    for (const auto& k : knocks_) {
      if (std::find(ids.begin(), ids.end(), k.KnockID) == ids.end()) ids.push_back(k.KnockID);
    }
    return ids;
  }
  std::vector<KnockPayload> Knocks() {
    std::lock_guard<std::mutex> lock(mu_);
    return knocks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<KnockPayload> knocks_;
};

// WatchKnocks on a thread of its own until Stop (or destruction).
class Watch {
 public:
  Watch(std::shared_ptr<Transport> t, KnockCallback cb, const base::Bytes& secret = kSecret) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([t, cb, ctx = ctx, secret] { t->WatchKnocks(ctx, kRelayID, secret, cb); });
  }
  ~Watch() { Stop(); }
  // Cancels and returns how long the watch took to return.
  std::chrono::milliseconds Stop() {
    if (!thread_.joinable()) return 0ms;
    auto start = std::chrono::steady_clock::now();
    cancel_();
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

class PubSubTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = startServer(); }

  static std::unique_ptr<labsim::PubSubServer> startServer(std::chrono::milliseconds keepalive = 100ms,
                                                           std::string auth = "") {
    labsim::PubSubServer::Options o;
    o.keepalive = keepalive;
    o.auth = std::move(auth);
    auto s = std::make_unique<labsim::PubSubServer>(o);
    auto port = s->Start();
    EXPECT_TRUE(port) << port.error().Message();
    return s;
  }

  std::shared_ptr<HTTPPubSubTransport> transport(const TransportTimings& t = fastTimings()) {
    return transportFor(server_->URL(), t);
  }
  static std::shared_ptr<HTTPPubSubTransport> transportFor(const std::string& url,
                                                           const TransportTimings& t = fastTimings()) {
    auto tr = NewHTTPPubSubTransport(url, t);
    EXPECT_TRUE(tr) << tr.error().Message();
    return *tr;
  }
  void setFaults(const std::function<void(labsim::PubSubServer::Faults&)>& edit) {
    auto f = server_->GetFaults();
    edit(f);
    server_->SetFaults(f);
  }
  bool waitSubscriptions(int64_t n, std::chrono::milliseconds timeout = 10s) {
    return server_->WaitFor([n](const auto& s) { return s.subscriptions >= n; }, timeout);
  }
  bool waitStreamsOpened(int64_t n, std::chrono::milliseconds timeout = 10s) {
    return server_->WaitFor([n](const auto& s) { return s.streamsOpened >= n; }, timeout);
  }
  bool waitActiveStreams(int64_t n, std::chrono::milliseconds timeout = 10s) {
    return server_->WaitFor([n](const auto& s) { return s.activeStreams >= n; }, timeout);
  }
  std::string display() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  std::unique_ptr<labsim::PubSubServer> server_;
};

// Polls a condition on the transport's own state, which has no wait of its
// own; the loop ends as soon as it holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace tessaro::signaling::testing
