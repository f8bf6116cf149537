#include "signaling/multi.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "fixture.h"

namespace tessaro::signaling::testing {
namespace {

using Faults = labsim::PubSubServer::Faults;

HostAdvertisement lanAdvert() {
  HostAdvertisement ad;
  ad.RelayID = kRelayID;
  ad.UpdatedAt = UnixSecondsNow();
  ad.Endpoints = {{"192.168.1.20", 49295, "lanIPv4"}};
  return ad;
}

// Two servers side by side, each with its own transport.
class MultiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++) {
      labsim::PubSubServer::Options o;
      o.keepalive = 100ms;
      servers_.push_back(std::make_unique<labsim::PubSubServer>(o));
      ASSERT_TRUE(servers_.back()->Start());
      transports_.push_back(*NewHTTPPubSubTransport(servers_.back()->URL(), timings()));
    }
    multi_ = std::make_shared<MultiHTTPPubSubTransport>(transports_);
  }
  virtual TransportTimings timings() { return fastTimings(); }
  void faults(size_t i, const std::function<void(Faults&)>& edit) {
    auto f = servers_[i]->GetFaults();
    edit(f);
    servers_[i]->SetFaults(f);
  }
  int64_t publishes(size_t i) { return servers_[i]->GetStats().publishRequests; }
  // Puts one server into its cooldown with a rate-limited publication.
  void coolDown(size_t i) {
    faults(i, [](Faults& f) { f.publishStatus = 429; });
    EXPECT_FALSE(transports_[i]->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
    faults(i, [](Faults& f) { f.publishStatus = 0; });
    EXPECT_FALSE(transports_[i]->IsHealthy());
  }
  std::string display(size_t i) { return "127.0.0.1:" + std::to_string(servers_[i]->Port()); }

  std::vector<std::unique_ptr<labsim::PubSubServer>> servers_;
  std::vector<std::shared_ptr<HTTPPubSubTransport>> transports_;
  std::shared_ptr<MultiHTTPPubSubTransport> multi_;
};

TEST(MultiEmpty, WithoutServersNothingIsConfigured) {
  MultiHTTPPubSubTransport none({});
  EXPECT_EQ(none.StatusLabel(), "跨平台信令未配置");
  EXPECT_EQ(none.PublishHostAdvertisement(bg(), lanAdvert(), kSecret).error().Message(),
            "no signaling transport configured");
  EXPECT_FALSE(none.ClockOffset().second);
  KnockLog log;
  none.WatchKnocks(bg(), kRelayID, kSecret, log.Callback());  // returns at once
}

TEST_F(MultiTest, StatusShowsTheFirstHealthyServerAndTheCount) {
  EXPECT_EQ(multi_->StatusLabel(), "跨平台信令就绪 (" + display(0) + ") [2/2 源可用]");
  coolDown(0);
  EXPECT_EQ(multi_->StatusLabel(), "跨平台信令就绪 (" + display(1) + ") [1/2 源可用]");
  coolDown(1);
  EXPECT_EQ(multi_->StatusLabel(), "信令限流退避中 (" + display(0) + ") [0/2 源可用]");
  MultiHTTPPubSubTransport single({transports_[1]});
  EXPECT_EQ(single.StatusLabel(), "信令限流退避中 (" + display(1) + ")");
}

TEST_F(MultiTest, PublicationsGoToTheHealthyServersOrToAllWhenNoneIs) {
  // Refused everywhere, so every request is seen to its end.
  auto refuseAll = [&](int status) {
    for (size_t i = 0; i < 2; i++) faults(i, [&](Faults& f) { f.publishStatus = status; });
  };
  refuseAll(503);
  EXPECT_FALSE(multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
  EXPECT_EQ(publishes(0), 1);
  EXPECT_EQ(publishes(1), 1);
  refuseAll(0);

  coolDown(0);
  EXPECT_EQ(multi_->activeCandidates(), std::vector<MultiHTTPPubSubTransport::ServerPtr>{transports_[1]});
  ASSERT_TRUE(multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
  EXPECT_EQ(publishes(0), 2);  // only the cooldown's own request
  EXPECT_EQ(publishes(1), 2);
  EXPECT_EQ(servers_[1]->Messages(hostTopic()).size(), 1u);
  EXPECT_TRUE(servers_[0]->Messages(hostTopic()).empty());

  coolDown(1);
  EXPECT_EQ(multi_->activeCandidates(), transports_);
  refuseAll(503);
  EXPECT_FALSE(multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
  EXPECT_EQ(publishes(0), 3);
  EXPECT_EQ(publishes(1), 4);
}

TEST_F(MultiTest, OneAcceptingServerIsEnoughAndTheLastErrorIsReported) {
  faults(0, [](Faults& f) { f.publishStatus = 503; });
  EXPECT_TRUE(multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));

  // Server 1 never answers, so its time-out is the error that arrives last.
  faults(1, [](Faults& f) { f.stallPublish = true; });
  auto st = multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "Post \"" + servers_[1]->URL())) << st.error().Message();
  faults(1, [](Faults& f) { f.stallPublish = false; });
  faults(0, [](Faults& f) { f.stallPublish = true; });
  faults(1, [](Faults& f) { f.publishStatus = 500; });
  st = multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "Post \"" + servers_[0]->URL())) << st.error().Message();
}

TEST_F(MultiTest, AServerThatKeepsLosingTheRaceFallsIntoItsCooldown) {
  faults(1, [](Faults& f) { f.stallPublish = true; });
  for (int i = 0; i < 3; i++) {
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
    // The winner does not wait for the stalled loser's time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  }
  // Its requests are left to their own time-out, which counts them as failures.
  EXPECT_TRUE(eventually([&] { return !transports_[1]->IsHealthy(); }));
  EXPECT_EQ(multi_->activeCandidates(), std::vector<MultiHTTPPubSubTransport::ServerPtr>{transports_[0]});
  ASSERT_TRUE(multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
}

// The nearer server's acceptance ends the call but not the farther
// server's request: both carry the advertisement.
TEST_F(MultiTest, ASlowServerStillGetsTheAdvertisementAfterTheFastOneAccepted) {
  faults(1, [](Faults& f) { f.stallPublish = true; });
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_EQ(servers_[0]->Messages(hostTopic()).size(), 1u);
  EXPECT_TRUE(servers_[1]->Messages(hostTopic()).empty());
  faults(1, [](Faults& f) { f.stallPublish = false; });
  EXPECT_TRUE(eventually([&] { return servers_[1]->Messages(hostTopic()).size() == 1u; }));
}

TEST_F(MultiTest, KnocksFromEveryServerReachTheCallback) {
  KnockLog log;
  Watch w(multi_, log.Callback());
  for (auto& s : servers_) {
    ASSERT_TRUE(s->WaitFor([](const auto& st) { return st.streamsOpened >= 1; }, 10s));
  }
  servers_[0]->Store(knockTopic(), sealed(knock("only-on-0")));
  servers_[1]->Store(knockTopic(), sealed(knock("only-on-1")));
  std::string both = sealed(knock("on-both"));
  servers_[0]->Store(knockTopic(), both);
  servers_[1]->Store(knockTopic(), both);
  ASSERT_TRUE(log.WaitCount(4));
  auto ids = log.IDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"on-both", "only-on-0", "only-on-1"}));
  int onBoth = 0;
  for (const auto& k : log.Knocks()) onBoth += k.KnockID == "on-both";
  EXPECT_EQ(onBoth, 2);
  EXPECT_LT(w.Stop(), 1000ms);
}

TEST_F(MultiTest, WithOneServerDownTheOtherStillCarriesEverything) {
  int deadPort = servers_[0]->Port();
  servers_[0]->Stop();
  EXPECT_EQ(transports_[0]->CleanBaseURL(), "http://127.0.0.1:" + std::to_string(deadPort));
  KnockLog log;
  Watch w(multi_, log.Callback());
  ASSERT_TRUE(servers_[1]->WaitFor([](const auto& st) { return st.streamsOpened >= 1; }, 10s));
  servers_[1]->Store(knockTopic(), sealed(knock("through-the-live-one")));
  ASSERT_TRUE(log.WaitID("through-the-live-one"));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(multi_->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
  EXPECT_FALSE(transports_[0]->IsHealthy());
  EXPECT_EQ(multi_->StatusLabel(), "加密信令实时待命 (" + display(1) + ") [1/2 源可用]");
  // No answer at all from the stopped server: unreachable.
  EXPECT_TRUE(
      eventually([&] { return transports_[0]->StatusLabel() == "跨平台信令不可达 (" + display(0) + ")"; }));
  EXPECT_LT(w.Stop(), 1000ms);
}

TEST_F(MultiTest, TheMostRecentlySampledClockOffsetIsReported) {
  EXPECT_FALSE(multi_->ClockOffset().second);
  faults(0, [](Faults& f) { f.clockSkewSec = 100; });
  faults(1, [](Faults& f) { f.clockSkewSec = -100; });
  auto seconds = [&] { return std::chrono::duration<double>(multi_->ClockOffset().first).count(); };
  ASSERT_TRUE(transports_[0]->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
  EXPECT_NEAR(seconds(), -100, 2);
  ASSERT_TRUE(transports_[1]->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
  EXPECT_NEAR(seconds(), 100, 2);
  ASSERT_TRUE(transports_[0]->PublishHostAdvertisement(bg(), lanAdvert(), kSecret));
  EXPECT_NEAR(seconds(), -100, 2);
  EXPECT_TRUE(multi_->ClockOffset().second);
}

}  // namespace
}  // namespace tessaro::signaling::testing
