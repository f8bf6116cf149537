// The signaling presence through its own interface, with a host that hands
// it the endpoints to advertise and records what reaches the relay: the
// setting's transport and status texts, the knock watch's life, and the
// rules an unforced publication follows.
#include "relay/controlplane/signaling_presence.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fake_transport.h"
#include "test_support.h"

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeTransport;

class FakeSignalHost : public SignalingHost {
 public:
  FakeSignalHost() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = ctx;
    cancel_ = cancel;
  }
  ~FakeSignalHost() override { cancel_(); }
  void endRun() {
    {
      std::lock_guard<std::mutex> lock(mu);
      running = false;
    }
    cancel_();
  }

  std::optional<RunFacts> SignalRunFacts() override {
    std::lock_guard<std::mutex> lock(mu);
    if (!running) return std::nullopt;
    return RunFacts{stop, "relay-1", base::Bytes(32, 9)};
  }
  void WithPublishFacts(const std::function<void(const PublishFacts&)>& decide) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!running) return;
    decide(PublishFacts{{stop, "relay-1", base::Bytes(32, 9)}, endpoints, hasIPv6});
  }
  bool SignalRunning() override {
    std::lock_guard<std::mutex> lock(mu);
    return running;
  }
  std::optional<protocol::HealthDigest> SignalHealthDigest() override { return std::nullopt; }
  void SignalLog(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back(message);
  }
  void SignalState(const StateLine&) override {}
  void KnockArrived(const signaling::KnockPayload& knock) override {
    std::lock_guard<std::mutex> lock(mu);
    knocks.push_back(knock.KnockID);
  }

  void advertise(std::vector<profile::Endpoint> eps, std::vector<std::string> v6) {
    std::lock_guard<std::mutex> lock(mu);
    endpoints = std::move(eps);
    hasIPv6 = !v6.empty();
  }

  std::mutex mu;
  base::ContextPtr stop;
  bool running = true;
  std::vector<profile::Endpoint> endpoints = {{"::1", 7000, "ipv6"}, {"127.0.0.1", 7000, "lanIPv4"}};
  bool hasIPv6 = false;
  std::vector<std::string> logs;
  std::vector<std::string> knocks;

 private:
  base::CancelFunc cancel_;
};

class SignalingPresenceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.endRun();
    presence_.Stop();
  }
  // A running presence on the fake transport that has made the first
  // publication of the run, as a relay's start does.
  void startWithTransport() {
    presence_.UseTransport(transport_, "http://127.0.0.1:9");
    ASSERT_TRUE(presence_.StartOrRestart());
    presence_.Publish(false);
    ASSERT_TRUE(eventually([&] { return transport_->publishedCount() == 1; }));
    tasks_.Wait();
  }

  FakeSignalHost host_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  SignalingPresence presence_{host_, tasks_, false};
  controlTaskSet tasks_;
};

TEST_F(SignalingPresenceTest, SettingDecidesTransportAndStatusAndATestTransportStays) {
  struct settingCase {
    std::string setting;
    bool loopbackOnly;
    std::string status;  // the status text begins with it
    bool transport;
  };
  const settingCase cases[] = {
      {"off", false, "已关闭（仅直连）", false},
      {"off", true, "未启用（回环测试）", false},
      {"http://127.0.0.1:9", true, "未启用（回环测试）", false},
      {"ftp://signal.invalid", false, "配置无效：", false},
  };
  for (const auto& c : cases) {
    controlTaskSet tasks;
    SignalingPresence p(host_, tasks, c.loopbackOnly);
    p.Configure(c.setting);
    EXPECT_EQ(p.HasTransport(), c.transport) << c.setting;
    EXPECT_EQ(p.SettingStatus().rfind(c.status, 0), 0u) << c.setting << ": " << p.SettingStatus();
    EXPECT_EQ(p.LiveStatus(), p.SettingStatus());
    EXPECT_TRUE(p.EffectiveURL().empty());
    EXPECT_FALSE(p.ClockDriftSec().has_value());
    EXPECT_FALSE(p.AdvertisementQuietFor(0s));  // no transport: never due
  }

  presence_.Configure("off");
  presence_.UseTransport(transport_, "http://127.0.0.1:9");
  auto off = profile::NormalizeSignalURL("off");
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(presence_.SettingChanged("", "off", *off));
  presence_.ApplySetting(*off, nullptr, true);
  EXPECT_TRUE(presence_.Overridden());
  EXPECT_TRUE(presence_.HasTransport());
  EXPECT_EQ(presence_.EffectiveURL(), "http://127.0.0.1:9");
  EXPECT_EQ(presence_.LiveStatus(), "加密信令实时待命 (fake)");
  {
    std::lock_guard<std::mutex> lock(transport_->mu);
    transport_->offset = 2600ms;
  }
  EXPECT_EQ(presence_.ClockDriftSec(), 3);
}

TEST_F(SignalingPresenceTest, KnockWatchRunsWithTheRunAndHandsKnocksToTheRelay) {
  startWithTransport();
  EXPECT_TRUE(eventually([&] { return transport_->watching(); }));
  signaling::KnockPayload k;
  k.KnockID = "knock-1";
  transport_->knock(k);
  // A restart is one watch again, not two.
  ASSERT_TRUE(presence_.StartOrRestart());
  EXPECT_TRUE(eventually([&] { return transport_->watching(); }));
  {
    std::lock_guard<std::mutex> lock(transport_->mu);
    EXPECT_EQ(transport_->watchStarts, 2);
  }
  {
    std::lock_guard<std::mutex> lock(host_.mu);
    EXPECT_EQ(host_.knocks, std::vector<std::string>{"knock-1"});
    EXPECT_EQ(host_.logs, std::vector<std::string>{"已向跨平台信令发布最新加密入口（2 个）"});
  }

  host_.endRun();
  presence_.Stop();
  EXPECT_FALSE(transport_->watching());
  EXPECT_TRUE(presence_.StartOrRestart());  // a transport, but no run to watch for
  EXPECT_FALSE(transport_->watching());
  presence_.Publish(true);
  EXPECT_FALSE(presence_.PublishKnockReply("knock-2", host_.endpoints));
  EXPECT_EQ(transport_->publishedCount(), 1u);
}

TEST_F(SignalingPresenceTest, InFlightAndCooldownRulesForUnforcedPublications) {
  startWithTransport();

  {
    std::lock_guard<std::mutex> lock(transport_->mu);
    transport_->hold = true;
  }
  host_.advertise({{"127.0.0.1", 7000, "lanIPv4"}}, {});
  presence_.Publish(false);
  ASSERT_TRUE(eventually([&] { return transport_->publishedCount() == 2; }));
  presence_.Publish(false);  // the same content is in flight
  presence_.Publish(true);   // forced goes anyway
  ASSERT_TRUE(eventually([&] { return transport_->publishedCount() == 3; }));
  transport_->release();
  tasks_.Wait();
  EXPECT_EQ(transport_->publishedCount(), 3u);

  {
    std::lock_guard<std::mutex> lock(transport_->mu);
    transport_->healthy = false;
  }
  host_.advertise({{"127.0.0.1", 7001, "lanIPv4"}}, {});
  presence_.Publish(false);  // cooldown: skipped
  tasks_.Wait();
  EXPECT_EQ(transport_->publishedCount(), 3u);
  presence_.Publish(true);
  tasks_.Wait();
  EXPECT_EQ(transport_->publishedCount(), 4u);

  host_.advertise({}, {});
  presence_.Publish(true);
  tasks_.Wait();
  EXPECT_EQ(transport_->publishedCount(), 4u);
}

TEST_F(SignalingPresenceTest, ExternalPortMovesAreDebouncedOnlyWhileIPv6Exists) {
  startWithTransport();
  auto eps = [](uint16_t port) {
    return std::vector<profile::Endpoint>{{"2001:db8::1", 49295, "ipv6"},
                                          {"203.0.113.5", port, "externalIPv4"}};
  };
  host_.advertise(eps(40000), {"2001:db8::1"});
  presence_.Publish(false);
  tasks_.Wait();
  ASSERT_EQ(transport_->publishedCount(), 2u);
  host_.advertise(eps(40001), {"2001:db8::1"});
  presence_.Publish(false);
  tasks_.Wait();
  EXPECT_EQ(transport_->publishedCount(), 2u);
  host_.advertise(eps(40002), {});
  presence_.Publish(false);
  tasks_.Wait();
  EXPECT_EQ(transport_->publishedCount(), 3u);
}

}  // namespace
}  // namespace tessaro::relay
