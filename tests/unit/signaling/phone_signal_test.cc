// The phone's side of signaling against the relay's: knocks and host
// advertisements through one or two in-process servers.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "client/signal_client.h"
#include "fixture.h"

namespace tessaro::signaling::testing {
namespace {

using client::FetchOptions;
using client::SignalClient;

// Builds one advertisement with a fixed endpoint, so results differ just in time, reply and relay
// ID. A test can call it again with the same arguments and compare the whole value.
HostAdvertisement advert(double updatedAt, std::string reply = "", std::string relayID = kRelayID) {
  HostAdvertisement ad;
  ad.RelayID = std::move(relayID);
  ad.UpdatedAt = updatedAt;
  ad.Endpoints = {{"198.51.100.20", 49295, "externalIPv4"}};
  ad.ReplyToKnockID = std::move(reply);
  return ad;
}

class PhoneSignalTest : public PubSubTest {
 protected:
  void SetUp() override {
    PubSubTest::SetUp();
    second_ = startServer();
  }
  // Takes a signaling setting, which may be a comma-separated list as from both(). gtest's ASSERT
  // macros need a void function, so a failure is just recorded here and the result is used all the
  // same: pass only settings that New accepts. Tests of refused settings call New themselves.
  std::unique_ptr<SignalClient> client(const std::string& setting) {
    auto c = SignalClient::New(setting, kRelayID, kSecret, fastTimings());
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  std::string both() const { return server_->URL() + "," + second_->URL(); }
  std::unique_ptr<labsim::PubSubServer> second_;
};

TEST_F(PhoneSignalTest, FetchTakesTheNewestAdvertisementOfThisRelayOnly) {
  double now = UnixSecondsNow();
  server_->Store(hostTopic(), *SealEnvelopeBase64URL(advert(now - 20), kSecret));
  server_->Store(hostTopic(), *SealEnvelopeBase64URL(advert(now - 10), kSecret));
  server_->Store(hostTopic(), *SealEnvelopeBase64URL(advert(now - 15), kSecret));
  // Newer, but not for us: another relay with the same secret, another
  // secret, and text that is no envelope.
  server_->Store(hostTopic(), *SealEnvelopeBase64URL(advert(now, "", "relay-other"), kSecret));
  server_->Store(hostTopic(), *SealEnvelopeBase64URL(advert(now), kOtherSecret));
  server_->Store(hostTopic(), "hello");
  second_->Store(hostTopic(), *SealEnvelopeBase64URL(advert(now - 12), kSecret));

  auto got = client(both())->FetchHostAdvertisement(bg());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, advert(now - 10));
  EXPECT_EQ(server_->GetStats().lastSubscribeSince, "all");

  FetchOptions newer;
  newer.NotBefore = now - 5;
  auto none = client(both())->FetchHostAdvertisement(bg(), newer);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(client::ErrNoHostAdvertisement));
}

TEST_F(PhoneSignalTest, FetchWaitsForTheReplyToItsKnock) {
  auto c = client(both());
  FetchOptions opts;
  opts.ReplyToKnockID = "k-42";
  opts.Wait = 10s;
  server_->Store(hostTopic(), *SealEnvelopeBase64URL(advert(UnixSecondsNow(), "k-41"), kSecret));
  std::thread publisher([&] {
    // Once both servers are being listened to, the reply arrives on one.
    server_->WaitFor([](const auto& s) { return s.streamsOpened >= 1; }, 10s);
    second_->WaitFor([](const auto& s) { return s.streamsOpened >= 1; }, 10s);
    second_->Store(hostTopic(), *SealEnvelopeBase64URL(advert(UnixSecondsNow(), "k-42"), kSecret));
  });
  auto started = std::chrono::steady_clock::now();
  auto got = c->FetchHostAdvertisement(bg(), opts);
  publisher.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ReplyToKnockID, "k-42");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // No reply within the wait: the sentinel, after about the wait.
  opts.ReplyToKnockID = "k-never";
  opts.Wait = 300ms;
  started = std::chrono::steady_clock::now();
  auto none = c->FetchHostAdvertisement(bg(), opts);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(client::ErrNoHostAdvertisement));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
}

TEST_F(PhoneSignalTest, OneLiveServerIsEnoughAndNoneIsAClearError) {
  second_->Store(hostTopic(), *SealEnvelopeBase64URL(advert(UnixSecondsNow()), kSecret));
  server_->Stop();
  auto c = client(both());
  EXPECT_TRUE(c->FetchHostAdvertisement(bg()));
  EXPECT_TRUE(c->SendKnock(bg(), client::NewKnock({})));
  EXPECT_EQ(second_->Messages(knockTopic()).size(), 1u);

  second_->Stop();
  auto ad = c->FetchHostAdvertisement(bg());
  ASSERT_FALSE(ad);
  EXPECT_EQ(ad.error().Message(), "host advertisement: none of the 2 signaling server(s) answered");
  auto st = c->SendKnock(bg(), client::NewKnock({}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "Post \"http://127.0.0.1:")) << st.error().Message();
}

TEST_F(PhoneSignalTest, AKnockOnBothServersReachesTheRelaysWatchFromEach) {
  auto relay = NewTransport(both(), fastTimings());
  ASSERT_TRUE(relay);
  KnockLog log;
  Watch w(*relay, log.Callback());
  ASSERT_TRUE(waitStreamsOpened(1));
  ASSERT_TRUE(second_->WaitFor([](const auto& s) { return s.streamsOpened >= 1; }, 10s));

  auto k = client::NewKnock({{"203.0.113.5", 40500, "externalIPv4"}}, "refresh");
  ASSERT_TRUE(client(both())->SendKnock(bg(), k));
  ASSERT_TRUE(log.WaitCount(2));
  for (const auto& got : log.Knocks()) EXPECT_EQ(got, k);

  // What the relay would read back, and the phone's own view of it.
  auto seen = client(second_->URL())->FetchKnock(bg());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, k);
}

TEST_F(PhoneSignalTest, TheRelaysAdvertisementIsWhatThePhoneReads) {
  auto relay = NewTransport(server_->URL(), fastTimings());
  ASSERT_TRUE(relay);
  HostAdvertisement ad = advert(UnixSecondsNow(), "k-7");
  protocol::HealthDigest health;
  health.Version = 1;
  health.NAT = "full-cone";
  ad.Health = health;
  ASSERT_TRUE((*relay)->PublishHostAdvertisement(bg(), ad, kSecret));

  profile::PairingPayload link;
  link.ID = kRelayID;
  link.Secret = kSecret;
  link.SignalURL = server_->URL();
  auto got = client::FetchHostAdvertisement(bg(), link);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, ad);
  EXPECT_TRUE(client::SendKnock(bg(), link, client::NewKnock({})));
}

TEST_F(PhoneSignalTest, LinksWithoutUsableSignalingAreRefused) {
  EXPECT_TRUE(SignalClient::New("off", kRelayID, kSecret).error().Is(ErrTransportDisabled));
  // A relay ID of blanks alone counts as empty.
  EXPECT_EQ(SignalClient::New(server_->URL(), " ", kSecret).error().Message(), "empty relayID");
  EXPECT_EQ(SignalClient::New(server_->URL(), kRelayID, {}).error().Message(), "empty relay secret");
  EXPECT_FALSE(SignalClient::New("ftp://x", kRelayID, kSecret));
  // Blanks around the address and a slash at its end are tolerated and do not add a server.
  EXPECT_EQ(client(" " + server_->URL() + "/ ")->Servers().size(), 1u);
}

TEST(PhoneKnock, NewKnocksHaveFreshIDsAndTheirClocksTime) {
  auto a = client::NewKnock({{"::1", 1, "ipv6"}}, "probe");
  auto b = client::NewKnock({}, "", std::chrono::seconds(-200));
  EXPECT_NE(a.KnockID, b.KnockID);
  EXPECT_EQ(a.KnockID.size(), 36u);
  EXPECT_EQ(a.Mode, "probe");
  EXPECT_EQ(a.ClientEndpoints.size(), 1u);
  EXPECT_NEAR(a.CreatedAt, UnixSecondsNow(), 2);
  EXPECT_NEAR(b.CreatedAt, UnixSecondsNow() - 200, 2);
}

}  // namespace
}  // namespace tessaro::signaling::testing
