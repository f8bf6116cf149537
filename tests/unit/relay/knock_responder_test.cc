// The knock responder through its own interface, with a host that records
// what the responder asks of it: the reply and refresh a knock's mode and
// the run decide, and the punch rounds that a cancellation or a new run
// changes.
#include "relay/controlplane/knock_responder.h"

#include <gtest/gtest.h>

#include <mutex>

#include "network/udp.h"
#include "signaling/messages.h"

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;

class FakeKnockHost : public KnockHost {
 public:
  FakeKnockHost() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = ctx;
    cancel_ = cancel;
    auto sock = listenUDP4("127.0.0.1:0");
    if (sock) v4_ = *sock;
  }
  ~FakeKnockHost() override { cancel_(); }

  RunFacts KnockRunFacts() override {
    std::lock_guard<std::mutex> lock(mu);
    RunFacts f;
    f.running = true;
    f.stop = stop_;
    f.hasTransport = true;
    f.loopbackOnly = loopbackOnly;
    f.idleAndStale = idleAndStale;
    f.endpoints = endpoints;
    return f;
  }
  std::optional<PunchFacts> KnockPunchFacts() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      hook = std::move(onPunchFacts);
      onPunchFacts = nullptr;
    }
    if (hook) hook();
    PunchFacts f;
    f.v4 = v4_;
    f.psk = *protocol::AEAD::New(base::Bytes(32, 7));
    f.loopbackOnly = true;
    return f;
  }
  std::pair<base::Duration, bool> KnockClockOffset() override { return {base::Duration::zero(), false}; }
  bool PublishKnockReply(const std::string& knockID, const std::vector<profile::Endpoint>& eps) override {
    std::lock_guard<std::mutex> lock(mu);
    replies.push_back({knockID, eps});
    return true;
  }
  void RefreshForKnock(const base::ContextPtr&, bool refreshMode) override {
    std::lock_guard<std::mutex> lock(mu);
    refreshes.push_back(refreshMode);
    endpoints = endpointsAfterRefresh;
  }
  std::optional<std::vector<profile::Endpoint>> KnockEndpointsNow() override {
    std::lock_guard<std::mutex> lock(mu);
    return endpoints;
  }
  void KnockLog(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back(message);
  }
  void KnockChanged() override {}

  std::mutex mu;
  bool loopbackOnly = false;
  bool idleAndStale = false;
  std::vector<profile::Endpoint> endpoints;
  std::vector<profile::Endpoint> endpointsAfterRefresh;
  std::function<void()> onPunchFacts;
  std::vector<std::pair<std::string, std::vector<profile::Endpoint>>> replies;
  std::vector<bool> refreshes;
  std::vector<std::string> logs;

 private:
  base::ContextPtr stop_;
  base::CancelFunc cancel_;
  relaySocketPtr v4_;
};

signaling::KnockPayload knock(const std::string& id, const std::string& mode,
                              std::vector<profile::Endpoint> from = {}) {
  signaling::KnockPayload k;
  k.KnockID = id;
  k.Mode = mode;
  k.CreatedAt = signaling::UnixSecondsNow();
  k.ClientEndpoints = std::move(from);
  return k;
}

TEST(KnockResponderTest, ReplyAndRefreshFollowTheKnocksModeAndTheRun) {
  const std::vector<profile::Endpoint> before = {{"203.0.113.7", 40000, "externalIPv4"}};
  const std::vector<profile::Endpoint> after = {{"203.0.113.8", 40000, "externalIPv4"}};
  struct Case {
    const char* mode;
    bool loopbackOnly;
    bool idleAndStale;
    bool moves;  // the refresh finds new endpoints
    std::vector<bool> refreshes;
    std::vector<std::vector<profile::Endpoint>> replies;
  } cases[] = {
      // An ordinary knock is answered at once; an idle, stale relay refreshes
      // too and answers again only when its endpoints moved.
      {"", false, false, true, {}, {before}},
      {"probe", false, true, false, {false}, {before}},
      {"", false, true, true, {false}, {before, after}},
      // A refresh knock forces the refresh and is answered once, afterwards.
      {"REFRESH", false, false, true, {true}, {after}},
      // A loopback run never refreshes.
      {"refresh", true, true, true, {}, {before}},
  };
  for (const auto& c : cases) {
    FakeKnockHost host;
    host.loopbackOnly = c.loopbackOnly;
    host.idleAndStale = c.idleAndStale;
    host.endpoints = before;
    host.endpointsAfterRefresh = c.moves ? after : before;
    controlTaskSet tasks;
    KnockResponder r(host, tasks);
    r.HandleKnock(knock("knock-1", c.mode));
    tasks.Wait();
    std::string label =
        std::string(c.mode) + (c.loopbackOnly ? " loopback" : "") + (c.idleAndStale ? " idle" : "");
    EXPECT_EQ(host.refreshes, c.refreshes) << label;
    ASSERT_EQ(host.replies.size(), c.replies.size()) << label;
    for (size_t i = 0; i < c.replies.size(); ++i) {
      EXPECT_EQ(host.replies[i].first, "knock-1") << label;
      EXPECT_EQ(host.replies[i].second, c.replies[i]) << label << " reply " << i;
    }
    EXPECT_EQ(r.Count().knocksReceived, 1u) << label;
  }
}

TEST(KnockResponderTest, CancelledTargetGetsNoFurtherRoundsAndANewRunActsOnTheKnockAgain) {
  auto phone = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(phone.has_value());
  std::vector<profile::Endpoint> from = {{"127.0.0.1", phone->LocalAddr().port, "lanIPv4"}};
  UDPAddr phoneAddr = *UDPAddr::FromHostPort("127.0.0.1", phone->LocalAddr().port);

  FakeKnockHost host;
  controlTaskSet tasks;
  KnockResponder r(host, tasks);
  r.SetPunchTimeScale(1us);
  // A hello from the phone arrives while the first round is being sent.
  host.onPunchFacts = [&] { r.CancelPunchesToward(phoneAddr); };
  r.HandleKnock(knock("knock-2", "", from));
  tasks.Wait();
  EXPECT_EQ(r.Count().punchesSent, 1u);
  EXPECT_EQ(r.ActiveBursts(), 0u);

  // The same knock again (another server's copy) is not acted on.
  r.HandleKnock(knock("knock-2", "", from));
  tasks.Wait();
  EXPECT_EQ(r.Count().knocksReceived, 1u);
  EXPECT_EQ(r.Count().punchesSent, 1u);

  // A new run forgets it and counts its punches from zero: all twelve rounds.
  r.BeginRun();
  EXPECT_EQ(r.Count().punchesSent, 0u);
  r.HandleKnock(knock("knock-2", "", from));
  tasks.Wait();
  EXPECT_EQ(r.Count().knocksReceived, 2u);
  EXPECT_EQ(r.Count().punchesSent, uint64_t(kPunchRounds));
  EXPECT_EQ(r.ActiveBursts(), 0u);
}

}  // namespace
}  // namespace tessaro::relay
