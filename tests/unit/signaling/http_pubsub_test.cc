#include "signaling/http_pubsub.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/strings.h"
#include "fixture.h"
#include "signaling/multi.h"

namespace tessaro::signaling::testing {
namespace {

using Faults = labsim::PubSubServer::Faults;

HostAdvertisement advert() {
  HostAdvertisement ad;
  ad.RelayID = kRelayID;
  ad.UpdatedAt = UnixSecondsNow();
  ad.Endpoints = {{"2001:db8::10", 49295, "ipv6"}, {"192.168.1.20", 49295, "lanIPv4"}};
  return ad;
}

// Gaps between the server's arrivals of consecutive subscriptions.
std::vector<std::chrono::milliseconds> subscriptionGaps(const labsim::PubSubServer& s) {
  auto times = s.GetStats().subscribeTimes;
  std::vector<std::chrono::milliseconds> gaps;
  for (size_t i = 1; i < times.size(); i++) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
  }
  return gaps;
}

TEST(HTTPPubSubConstruction, ReadsTheURLAndRefusesWhatIsNoServer) {
  auto t = NewHTTPPubSubTransport("HTTP://relay.example:8080/ntfy/");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->CleanBaseURL(), "http://relay.example:8080/ntfy");
  EXPECT_EQ((*t)->StatusLabel(), "跨平台信令就绪 (relay.example:8080/ntfy)");
  EXPECT_TRUE((*t)->IsHealthy());
  EXPECT_FALSE((*t)->ClockOffset().second);

  auto disabled = NewHTTPPubSubTransport(" OFF ");
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(disabled.error().Is(ErrTransportDisabled));
  EXPECT_EQ(disabled.error().Message(), "signaling transport is disabled");
  auto ftp = NewHTTPPubSubTransport("ftp://relay.example");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(),
            "打洞信令地址必须以 http:// 或 https:// 开头，留空使用默认，或填 off 关闭");
  EXPECT_FALSE(NewHTTPPubSubTransport("http://a.example,http://b.example"));

  auto one = NewTransport("http://a.example/");
  ASSERT_TRUE(one);
  EXPECT_NE(dynamic_cast<HTTPPubSubTransport*>(one->get()), nullptr);
  auto two = NewTransport("http://a.example, http://b.example:81\nhttp://a.example");
  ASSERT_TRUE(two);
  auto* multi = dynamic_cast<MultiHTTPPubSubTransport*>(two->get());
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->Servers().size(), 2u);
  EXPECT_EQ(multi->Servers()[1]->CleanBaseURL(), "http://b.example:81");
  EXPECT_EQ(NewTransport("none").error().Message(), "signaling transport is disabled");
  EXPECT_FALSE(NewTransport("http://"));
}

TEST(HTTPPubSubConstruction, PhoneSideOperationsAreNotTheRelays) {
  auto t = *NewHTTPPubSubTransport("http://127.0.0.1:9");
  EXPECT_TRUE(t->FetchHostAdvertisement(bg(), kRelayID, kSecret).error().Is(ErrPhoneSideOnly));
  EXPECT_TRUE(t->FetchKnock(bg(), kRelayID, kSecret).error().Is(ErrPhoneSideOnly));
  EXPECT_TRUE(t->SendKnock(bg(), knock("k"), kRelayID, kSecret).error().Is(ErrPhoneSideOnly));
}

TEST_F(PubSubTest, PublishSealsTheAdvertisementOnTheHostTopicWithItsHeaders) {
  auto t = transport();
  auto ad = advert();
  ASSERT_TRUE(t->PublishHostAdvertisement(bg(), ad, kSecret));
  auto stored = server_->Messages(hostTopic());
  ASSERT_EQ(stored.size(), 1u);
  auto opened = OpenEnvelopeBase64URL<HostAdvertisement>(stored[0], kSecret);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, ad);
  auto h = server_->GetStats().lastPublishHeaders;
  EXPECT_EQ(h["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(h["Cache"], "yes");
  EXPECT_EQ(h["User-Agent"], "Tessaro/1");
  EXPECT_EQ(h.count("Authorization"), 0u);
  EXPECT_TRUE(t->IsHealthy());
  EXPECT_EQ(t->StatusLabel(), "跨平台信令就绪 (" + display() + ")");

  // Nothing is sent for an advertisement that cannot be sealed or addressed.
  auto noID = ad;
  noID.RelayID = " ";
  EXPECT_EQ(t->PublishHostAdvertisement(bg(), noID, kSecret).error().Message(), "empty relayID");
  EXPECT_EQ(t->PublishHostAdvertisement(bg(), ad, {}).error().Message(), "empty relay secret");
  EXPECT_EQ(server_->GetStats().publishRequests, 1);
}

TEST_F(PubSubTest, UserInformationBecomesBasicAuthorizationOnEveryRequest) {
  server_ = startServer(100ms, "alice:s3cr:et");
  std::string url = "http://alice:s3cr%3Aet@127.0.0.1:" + std::to_string(server_->Port()) + "/";
  auto t = transportFor(url);
  EXPECT_EQ(t->CleanBaseURL(), "http://127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_EQ(base::Contains(t->StatusLabel(), "alice"), false);
  ASSERT_TRUE(t->PublishHostAdvertisement(bg(), advert(), kSecret));
  std::string want = "Basic " + base::Base64StdEncode(base::AsBytes("alice:s3cr:et"));
  EXPECT_EQ(server_->GetStats().lastPublishHeaders["Authorization"], want);

  KnockLog log;
  Watch w(t, log.Callback());
  ASSERT_TRUE(waitStreamsOpened(1));
  auto h = server_->GetStats().lastSubscribeHeaders;
  EXPECT_EQ(h["Authorization"], want);
  EXPECT_EQ(h["Accept"], "application/x-ndjson, application/json");
  EXPECT_EQ(h["Cache-Control"], "no-cache");
  EXPECT_EQ(h["User-Agent"], "Tessaro/1");

  // Without the credentials the server refuses.
  auto anon = transport();
  auto st = anon->PublishHostAdvertisement(bg(), advert(), kSecret);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "信令发布失败 HTTP 401");
}

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ms{0};
  base::MonoTime start = base::MonoNow();
  std::function<base::MonoTime()> fn() {
    return [this] { return start + std::chrono::milliseconds(ms.load()); };
  }
};

TEST_F(PubSubTest, PublishFailuresAndRateLimitsLeadIntoTheCooldown) {
  struct Step {
    int status;         // the server's answer (0: accepted)
    int64_t advanceMs;  // clock moved before the publish
    bool healthyAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t recoverAfterMs;  // from the last step until healthy again (-1: already)
  };
  const std::vector<Case> cases = {
      {"three 503s in a row", {{503, 0, true}, {503, 0, true}, {503, 0, false}}, 60000},
      {"a success resets the count",
       {{503, 0, true}, {503, 0, true}, {0, 0, true}, {503, 0, true}, {503, 0, true}},
       -1},
      {"429 at once", {{429, 0, false}}, 60000},
      {"429 resets the count of failures",
       {{503, 0, true}, {503, 0, true}, {429, 0, false}, {503, 60000, true}},
       -1},
      {"a fourth failure renews the cooldown",
       {{503, 0, true}, {503, 0, true}, {503, 0, false}, {503, 30000, false}},
       60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto timings = fastTimings();
    timings.monoNow = clock.fn();
    auto t = transport(timings);
    for (const auto& s : c.steps) {
      clock.ms += s.advanceMs;
      setFaults([&](Faults& f) { f.publishStatus = s.status; });
      auto st = t->PublishHostAdvertisement(bg(), advert(), kSecret);
      if (s.status == 0) {
        EXPECT_TRUE(st);
      } else if (s.status == 429) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), "信令返回限流 (429)");
        EXPECT_EQ(t->StatusLabel(), "信令限流退避中 (" + display() + ")");
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), fmt::format("信令发布失败 HTTP {}", s.status));
      }
      EXPECT_EQ(t->IsHealthy(), s.healthyAfter);
    }
    if (c.recoverAfterMs > 0) {
      clock.ms += c.recoverAfterMs - 1;
      EXPECT_FALSE(t->IsHealthy());
      clock.ms += 1;
      EXPECT_TRUE(t->IsHealthy());
    }
  }
}

// A publication is a POST: only redirects that keep it one are followed.
TEST_F(PubSubTest, OnlyRedirectsThatKeepThePostAreFollowed) {
  const std::pair<int, bool> cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (const auto& [status, published] : cases) {
    SCOPED_TRACE(status);
    auto t = transport();
    int64_t before = server_->GetStats().published;
    setFaults([status = status](Faults& f) { f.publishRedirect = status; });
    auto st = t->PublishHostAdvertisement(bg(), advert(), kSecret);
    EXPECT_EQ(bool(st), published);
    EXPECT_EQ(server_->GetStats().published - before, published ? 1 : 0);
    if (!published) {
      EXPECT_TRUE(base::HasPrefix(st.error().Message(), fmt::format("信令发布失败 HTTP {}：", status)))
          << st.error().Message();
    }
  }
}

TEST_F(PubSubTest, AServerThatNeverAnswersOrIsNotThereCountsAsAFailure) {
  auto timings = fastTimings();
  timings.publishTimeout = 300ms;
  auto t = transport(timings);
  setFaults([](Faults& f) { f.stallPublish = true; });
  for (int i = 0; i < 3; i++) EXPECT_FALSE(t->PublishHostAdvertisement(bg(), advert(), kSecret));
  EXPECT_FALSE(t->IsHealthy());
  setFaults([](Faults& f) { f.stallPublish = false; });

  int closedPort = server_->Port();
  server_->Stop();
  auto gone = transportFor("http://127.0.0.1:" + std::to_string(closedPort), timings);
  auto st = gone->PublishHostAdvertisement(bg(), advert(), kSecret);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "Post \"http://127.0.0.1:")) << st.error().Message();

  // A cancelled caller ends its publication at once, also as a failure.
  auto [ctx, cancel] = base::WithCancel(bg());
  cancel();
  EXPECT_FALSE(gone->PublishHostAdvertisement(ctx, advert(), kSecret));
}

TEST_F(PubSubTest, WatchDeliversOurKnocksAndDropsEverythingElse) {
  auto t = transport();
  KnockLog log;
  Watch w(t, log.Callback());
  ASSERT_TRUE(waitStreamsOpened(1));
  ASSERT_TRUE(eventually([&] { return t->StatusLabel() == "加密信令实时待命 (" + display() + ")"; }));

  server_->Store(knockTopic(), sealed(knock("first")));
  KnockPayload bare = knock("no-endpoints");
  base::Json noList = ToJSON(bare);
  noList.erase("clientEndpoints");
  std::string foreignBody = *SealEnvelopeJSONBase64URL(noList, kOtherSecret);
  for (const std::string& line : {
           std::string("this is not JSON"),
           std::string(R"({"event":"message","time":5,"message":"a stranger's plain text"})"),
           R"({"event":"message","message":")" + sealed(knock("other-relay"), kOtherSecret) + "\"}",
           R"({"event":"message","message":")" + foreignBody + "\"}",
           R"({"event":"poll_request","message":")" + sealed(knock("wrong-event")) + "\"}",
           std::string(R"({"event":"message","message":""})"),
           std::string(R"({"event":"message","time":"late"})"),
           std::string("[1,2,3]"),
           std::string("   "),
       }) {
    server_->InjectLine(knockTopic(), line);
  }
  server_->Store(hostTopic(), sealed(knock("on-the-host-topic")));
  server_->Store(knockTopic(), *SealEnvelopeJSONBase64URL(noList, kSecret));
  ASSERT_TRUE(log.WaitCount(2));
  server_->Store(knockTopic(), sealed(knock("last")));
  ASSERT_TRUE(log.WaitCount(3));
  auto got = log.Knocks();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].KnockID, "first");
  EXPECT_EQ(got[0].ClientEndpoints, knock("first").ClientEndpoints);
  EXPECT_EQ(got[1].KnockID, "no-endpoints");
  EXPECT_TRUE(got[1].ClientEndpoints.empty());
  EXPECT_EQ(got[2].KnockID, "last");
  // All of it arrived on the first connection.
  EXPECT_EQ(server_->GetStats().subscriptions, 1);
}

TEST_F(PubSubTest, AKnockSentWhileTheWatchWasDownIsReplayedButNotAnOldOne) {
  setFaults([](Faults& f) { f.clockSkewSec = -40; });
  server_->Store(knockTopic(), sealed(knock("forty-seconds-ago")));
  setFaults([](Faults& f) { f.clockSkewSec = 0; });
  server_->Store(knockTopic(), sealed(knock("recent")));
  KnockLog log;
  Watch w(transport(), log.Callback());
  ASSERT_TRUE(log.WaitCount(1));
  server_->Store(knockTopic(), sealed(knock("live")));
  ASSERT_TRUE(log.WaitCount(2));
  auto got = log.Knocks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].KnockID, "recent");
  EXPECT_EQ(got[1].KnockID, "live");
  EXPECT_EQ(server_->GetStats().lastSubscribeSince, "30s");
}

TEST_F(PubSubTest, ASilentStreamIsLeftAfterTheIdleLimitAndReconnected) {
  for (bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "no answer at all" : "open, then silence");
    server_ = startServer();
    setFaults([&](Faults& f) { (hang ? f.hangStreams : f.stallStreams) = true; });
    auto timings = fastTimings();
    timings.goodConnection = 5s;
    KnockLog log;
    Watch w(transport(timings), log.Callback());
    ASSERT_TRUE(waitSubscriptions(2));
    auto gaps = subscriptionGaps(*server_);
    ASSERT_GE(gaps.size(), 1u);
    // Idle limit (600 ms) plus the first back-off, measured from the
    // server's side, which may see a request late under a sanitizer.
    EXPECT_GE(gaps[0], 400ms);
    EXPECT_LT(gaps[0], 3s);
    setFaults([&](Faults& f) { f.stallStreams = f.hangStreams = false; });
    server_->Store(knockTopic(), sealed(knock("after-the-silence")));
    ASSERT_TRUE(log.WaitCount(1));
    // A stuck stream still ends at once when the watch is stopped.
    setFaults([&](Faults& f) { (hang ? f.hangStreams : f.stallStreams) = true; });
    server_->DropStreams();
    int64_t seen = server_->GetStats().subscriptions;
    ASSERT_TRUE(waitSubscriptions(seen + 1));
    EXPECT_LT(w.Stop(), 1000ms);
  }
}

TEST_F(PubSubTest, AnOverLongLineEndsTheConnectionButALongOneDoesNot) {
  auto t = transport();
  KnockLog log;
  Watch w(t, log.Callback());
  ASSERT_TRUE(waitStreamsOpened(1));
  server_->InjectLine(knockTopic(), std::string(200 * 1024, 'j'));
  server_->Store(knockTopic(), sealed(knock("after-a-long-line")));
  ASSERT_TRUE(log.WaitID("after-a-long-line"));
  EXPECT_EQ(server_->GetStats().subscriptions, 1);

  server_->InjectLine(knockTopic(), std::string(kStreamMaxLine + 1, 'x'));
  ASSERT_TRUE(waitStreamsOpened(2));
  server_->Store(knockTopic(), sealed(knock("after-reconnect")));
  ASSERT_TRUE(log.WaitID("after-reconnect"));
  auto gaps = subscriptionGaps(*server_);
  EXPECT_GE(gaps.back(), 90ms);  // the first back-off step

  // A server that starts every stream with one gets nowhere, but keeps
  // being retried.
  setFaults([](Faults& f) { f.overlongLine = kStreamMaxLine + 10; });
  server_->DropStreams();
  server_->Store(knockTopic(), sealed(knock("never-read")));
  ASSERT_TRUE(waitSubscriptions(5));
  EXPECT_EQ(log.IDs(), (std::vector<std::string>{"after-a-long-line", "after-reconnect"}));
}

TEST_F(PubSubTest, RefusedStreamsBackOffByDoublingUpToTheLimit) {
  setFaults([](Faults& f) { f.subscribeStatus = 503; });
  auto t = transport();
  KnockLog log;
  Watch w(t, log.Callback());
  ASSERT_TRUE(waitSubscriptions(6));
  w.Stop();
  auto gaps = subscriptionGaps(*server_);
  const std::vector<std::chrono::milliseconds> want = {100ms, 200ms, 400ms, 500ms, 500ms};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_GE(gaps[i], want[i] - 10ms) << i;
    EXPECT_LT(gaps[i], want[i] + 250ms) << i;
  }
  EXPECT_EQ(t->StatusLabel(), "跨平台信令重连中 (" + display() + ")");
  // The stream's troubles leave the publishing health alone.
  EXPECT_TRUE(t->IsHealthy());
}

// A refusal is an answer ("重连中"); a server that never answers at all,
// twice in a row, is unreachable, until it answers again.
TEST_F(PubSubTest, AServerThatGivesNoAnswerIsUnreachable) {
  int port = server_->Port();
  server_->Stop();
  auto t = transportFor("http://127.0.0.1:" + std::to_string(port), fastTimings());
  std::string host = t->DisplayHost();
  KnockLog log;
  Watch w(t, log.Callback());
  EXPECT_TRUE(eventually([&] { return t->StatusLabel() == "跨平台信令不可达 (" + host + ")"; }));
}

TEST_F(PubSubTest, ARateLimitedStreamWaitsTheLongBackOff) {
  setFaults([](Faults& f) { f.subscribeStatus = 429; });
  auto t = transport();
  KnockLog log;
  Watch w(t, log.Callback());
  ASSERT_TRUE(waitSubscriptions(3));
  w.Stop();
  for (auto gap : subscriptionGaps(*server_)) EXPECT_GE(gap, 490ms);
  EXPECT_EQ(t->StatusLabel(), "信令限流退避中 (" + display() + ")");
  EXPECT_TRUE(t->IsHealthy());
}

TEST_F(PubSubTest, AGoodConnectionIsFollowedQuicklyAShortOneAfterTheBackOff) {
  auto timings = fastTimings();
  timings.goodConnection = 400ms;
  timings.backoffStart = 1500ms;
  timings.backoffMax = 1500ms;
  KnockLog log;
  Watch w(transport(timings), log.Callback());
  ASSERT_TRUE(waitStreamsOpened(1));
  // Keepalives flow meanwhile; the connection has to have lasted.
  std::this_thread::sleep_for(600ms);
  server_->DropStreams();
  ASSERT_TRUE(waitStreamsOpened(2));
  server_->DropStreams();
  ASSERT_TRUE(waitSubscriptions(3));
  auto gaps = subscriptionGaps(*server_);
  EXPECT_LT(gaps[0], 600ms + 1000ms);
  EXPECT_GE(gaps[1], 1450ms);
}

TEST_F(PubSubTest, ServerClockSamplesComeFromDateHeadersAndEventTimes) {
  auto t = transport();
  setFaults([](Faults& f) { f.omitDate = true; });
  ASSERT_TRUE(t->PublishHostAdvertisement(bg(), advert(), kSecret));
  EXPECT_FALSE(t->ClockOffset().second);

  setFaults([](Faults& f) {
    f.omitDate = false;
    f.clockSkewSec = 200;
  });
  ASSERT_TRUE(t->PublishHostAdvertisement(bg(), advert(), kSecret));
  auto [offset, known] = t->ClockOffset();
  ASSERT_TRUE(known);
  EXPECT_NEAR(std::chrono::duration<double>(offset).count(), -200.0, 2.0);

  // Event times alone (no Date on the stream) move the estimate as well.
  setFaults([](Faults& f) {
    f.omitDate = true;
    f.clockSkewSec = -100;
  });
  KnockLog log;
  Watch w(t, log.Callback());
  ASSERT_TRUE(eventually([&] {
    auto [o, k] = t->ClockOffset();
    return k && std::abs(std::chrono::duration<double>(o).count() - 100.0) < 2.0;
  }));
}

// A message replayed with its original time says nothing about the clock
// now; whole seconds count as their middle, so agreeing clocks read 0.
TEST_F(PubSubTest, ReplayedMessagesLeaveTheClockAloneAndAgreeingClocksReadZero) {
  auto t = transport();
  KnockLog log;
  Watch w(t, log.Callback());
  ASSERT_TRUE(waitStreamsOpened(1));
  ASSERT_TRUE(eventually([&] { return t->ClockOffset().second; }));
  auto seconds = [&] { return std::chrono::duration<double>(t->ClockOffset().first).count(); };
  EXPECT_LT(std::abs(seconds()), 0.6);
  EXPECT_EQ(std::llround(seconds()), 0);
  int64_t old = UnixSecondsNow() - 22;
  server_->InjectLine(
      knockTopic(), fmt::format(R"({{"id":"old1","time":{},"event":"message","topic":"{}","message":"{}"}})",
                                old, knockTopic(), sealed(knock("old-knock"))));
  ASSERT_TRUE(log.WaitID("old-knock"));
  EXPECT_LT(std::abs(seconds()), 0.6);
}

// The owner republishes when the knock stream comes back after a failure,
// not when it first opens.
TEST_F(PubSubTest, AStreamBackAfterAFailureCallsTheRestoredHook) {
  auto t = transport();
  std::atomic<int> restored{0};
  t->OnStreamRestored([&] { restored++; });
  KnockLog log;
  Watch w(t, log.Callback());
  ASSERT_TRUE(waitStreamsOpened(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(restored.load(), 0);
  server_->DropStreams();
  ASSERT_TRUE(waitStreamsOpened(2));
  EXPECT_TRUE(eventually([&] { return restored.load() == 1; }));
}

TEST_F(PubSubTest, AnUnusableRelayIDEndsTheWatchAtOnce) {
  auto t = transport();
  auto [ctx, cancel] = base::WithCancel(bg());
  KnockLog log;
  t->WatchKnocks(ctx, "  ", kSecret, log.Callback());
  EXPECT_EQ(t->StatusLabel(), "跨平台信令配置无效");
  t->WatchKnocks(ctx, kRelayID, {}, log.Callback());
  EXPECT_EQ(server_->GetStats().subscriptions, 0);
}

TEST_F(PubSubTest, StoppingTheWatchEndsItPromptlyInEveryState) {
  struct Case {
    const char* name;
    std::function<void(Faults&)> faults;
  };
  for (const auto& c :
       {Case{"streaming", [](Faults&) {}}, Case{"backing off", [](Faults& f) { f.subscribeStatus = 503; }},
        Case{"waiting for an answer", [](Faults& f) { f.hangStreams = true; }}}) {
    SCOPED_TRACE(c.name);
    server_ = startServer();
    setFaults(c.faults);
    auto timings = fastTimings();
    timings.backoffStart = timings.backoffMax = 30s;
    timings.streamIdle = 30s;
    KnockLog log;
    Watch w(transport(timings), log.Callback());
    ASSERT_TRUE(waitSubscriptions(1));
    EXPECT_LT(w.Stop(), 1000ms);
  }
}

}  // namespace
}  // namespace tessaro::signaling::testing

namespace tessaro::signaling::testing {
namespace {

// The outcomes a transport tells its owner, collected.
class OutcomeLog {
 public:
  LinkOutcomeHook Hook() {
    return [this](const LinkOutcome& o) {
      std::lock_guard<std::mutex> lock(mu_);
      outcomes_.push_back(o);
    };
  }
  std::vector<LinkOutcome> Of(bool publish) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<LinkOutcome> out;
    for (const auto& o : outcomes_) {
      if (o.publish == publish) out.push_back(o);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<LinkOutcome> outcomes_;
};

// Every stream attempt and every publication tells what it came to, with the
// answer's status or, without one, why none came.
TEST_F(PubSubTest, EveryAttemptTellsItsOutcome) {
  using network::RequestFailure;
  struct Case {
    const char* name;
    int status;  // the server's answer to both; -1: nothing listens
    bool ok;
    int wantStatus;
    RequestFailure wantFailure;
  };
  const Case cases[] = {
      {"answers", 0, true, 200, RequestFailure::Other},
      {"rate limited", 429, false, 429, RequestFailure::Other},
      {"server error", 500, false, 500, RequestFailure::Other},
      {"refused", -1, false, 0, RequestFailure::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = startServer();
    std::string url = server_->URL();
    if (c.status < 0) {
      server_->Stop();
    } else {
      setFaults([&](Faults& f) {
        f.subscribeStatus = c.status;
        f.publishStatus = c.status;
      });
    }
    auto t = transportFor(url);
    OutcomeLog log;
    t->OnLinkOutcome(log.Hook());
    for (int i = 0; i < 2; i++) (void)t->PublishHostAdvertisement(bg(), advert(), kSecret);
    {
      KnockLog knocks;
      Watch w(t, knocks.Callback());
      // An open stream tells once; failing ones at every attempt.
      EXPECT_TRUE(eventually([&] { return log.Of(false).size() >= (c.ok ? 1u : 2u); }));
    }
    for (bool publish : {true, false}) {
      auto got = log.Of(publish);
      ASSERT_FALSE(got.empty()) << publish;
      for (const auto& o : got) {
        EXPECT_EQ(o.server, t->DisplayHost());
        EXPECT_EQ(o.ok, c.ok) << publish;
        EXPECT_EQ(o.httpStatus, c.wantStatus) << publish;
        EXPECT_EQ(int(o.failure), int(c.wantFailure)) << publish;
      }
    }
    EXPECT_EQ(log.Of(true).size(), 2u);
  }
}

}  // namespace
}  // namespace tessaro::signaling::testing
