// The reachability part through its own interface, with a host that keeps
// the facts and records what the rounds ask of it. The machine's own LAN is
// hidden behind a bind interface that does not exist, so every refresh sees
// no LAN and no IPv6 and asks only the loopback STUN servers of the test.
#include "relay/controlplane/reachability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "fake_stun.h"
#include "network/interfaces.h"
#include "stun_pump.h"

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;
using testing::AnswerPump;
using testing::eventually;
using testing::FakeSTUN;

constexpr const char* kNoSuchInterface = "tsr-none0";

class FakeReachHost : public ReachabilityHost {
 public:
  FakeReachHost() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = ctx;
    cancel_ = cancel;
    v4 = *listenUDP4("127.0.0.1:0");
  }
  ~FakeReachHost() override { cancel_(); }
  void endRun() { cancel_(); }

  bool EnsureIPv4Socket(const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++ensureCalls;
    return std::exchange(rebindNext, false);
  }
  std::pair<int, int> BindIPv6Addresses(const std::vector<std::string>&, uint16_t,
                                        const std::map<std::string, std::string>&) override {
    return {0, 0};
  }
  std::vector<std::string> BoundIPv6Addresses(const std::vector<std::string>&) override { return {}; }
  relaySocketPtr IPv4Socket() override {
    std::lock_guard<std::mutex> lock(mu);
    return running ? v4 : nullptr;
  }
  std::vector<relaySocketPtr> IPv6Sockets() override { return {}; }
  size_t SessionCount() override {
    std::lock_guard<std::mutex> lock(mu);
    return sessions;
  }
  uint16_t BoundPort() override { return v4->localPort; }
  std::optional<RunFacts> ReachRunFacts() override {
    std::lock_guard<std::mutex> lock(mu);
    if (!running) return std::nullopt;
    RunFacts f;
    f.port = v4->localPort;
    f.stop = stop;
    f.facts = facts;
    return f;
  }
  bool UpdateFacts(const std::function<bool(NetworkFacts&)>& change) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!running) return false;
    rebuilds += change(facts) ? 1 : 0;
    return true;
  }
  void ReachLog(const std::string& message, LogLevel level) override {
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back({message, level});
  }
  void ReachState(const StateLine&) override {}
  void ReachChanged() override {
    std::lock_guard<std::mutex> lock(mu);
    ++changes;
  }
  void PublishEndpoints(bool force) override {
    std::lock_guard<std::mutex> lock(mu);
    publishes.push_back(force);
  }
  void PublicAddressMoved() override {
    std::lock_guard<std::mutex> lock(mu);
    ++moves;
  }
  bool AdvertisementQuietFor(base::Duration) override { return false; }
  bool NoConsolesKnown() override { return false; }
  void ScanConsoles(bool) override {}

  // Log lines starting with the prefix.
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu);
    return size_t(std::count_if(logs.begin(), logs.end(),
                                [&](const auto& l) { return l.first.rfind(prefix, 0) == 0; }));
  }

  std::mutex mu;
  base::ContextPtr stop;
  relaySocketPtr v4;
  bool running = true;
  bool rebindNext = false;
  size_t sessions = 0;
  NetworkFacts facts;
  int ensureCalls = 0;
  int rebuilds = 0;
  int changes = 0;
  int moves = 0;
  std::vector<bool> publishes;
  std::vector<std::pair<std::string, LogLevel>> logs;

 private:
  base::CancelFunc cancel_;
};

class ReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { network::SetBindInterface(kNoSuchInterface); }
  void TearDown() override { network::SetBindInterface(""); }

  void refreshWithSTUN(const std::string& ip, uint16_t port, bool force = false) {
    FakeSTUN server(ip, port);
    stun_.SetServers({server.addr()});
    reach_.RefreshEndpoints(host_.stop, force);
  }

  FakeReachHost host_;
  StunProbe stun_{{}};
  Reachability reach_{host_, stun_};
  AnswerPump pump_{stun_, host_.v4};
};

TEST_F(ReachabilityTest, RefreshTakesSTUNsViewLogsOnChangeAndReopensSignalingWhenTheAddressMoves) {
  const std::string line = "网络刷新：网卡 tsr-none0(未就绪)，活跃 IPv6 0 个，STUN=203.0.113.5:40000";
  EXPECT_FALSE(reach_.LastRefreshAt().has_value());
  refreshWithSTUN("203.0.113.5", 40000);
  {
    std::lock_guard<std::mutex> lock(host_.mu);
    EXPECT_EQ(host_.facts.externalIPv4, "203.0.113.5");
    EXPECT_EQ(host_.facts.stunExternalPort, 40000);
    EXPECT_FALSE(host_.facts.natSymmetric);
    EXPECT_TRUE(host_.facts.lanIPv4.empty());
    ASSERT_EQ(host_.logs.size(), 1u);
    EXPECT_EQ(host_.logs[0].first, line);
    EXPECT_EQ(host_.logs[0].second, LogLevel::Info);
    EXPECT_EQ(host_.publishes, std::vector<bool>{false});
    EXPECT_EQ(host_.rebuilds, 1);
  }
  EXPECT_TRUE(reach_.LastRefreshAt().has_value());

  // The same facts again: advertised anew (the schedule decides), not logged;
  // forced, logged again.
  refreshWithSTUN("203.0.113.5", 40000);
  EXPECT_EQ(host_.count("网络刷新："), 1u);
  refreshWithSTUN("203.0.113.5", 40000, true);
  EXPECT_EQ(host_.count(line), 2u);

  // A new public address: the knock stream is reopened, which publishes.
  refreshWithSTUN("198.51.100.9", 40000);
  std::lock_guard<std::mutex> lock(host_.mu);
  EXPECT_EQ(host_.facts.externalIPv4, "198.51.100.9");
  EXPECT_EQ(host_.moves, 1);
  EXPECT_EQ(host_.publishes, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(host_.logs.back().first,
            "网络刷新：网卡 tsr-none0(未就绪)，活跃 IPv6 0 个，STUN=198.51.100.9:40000");
}

TEST_F(ReachabilityTest, UnreachableRelayIsAWarningAndAStoppedRelayIsLeftAlone) {
  reach_.RefreshEndpoints(host_.stop, false);
  {
    std::lock_guard<std::mutex> lock(host_.mu);
    ASSERT_EQ(host_.logs.size(), 1u);
    EXPECT_EQ(host_.logs[0].first, "网络刷新：网卡 tsr-none0(未就绪)，活跃 IPv6 0 个，STUN=失败");
    EXPECT_EQ(host_.logs[0].second, LogLevel::Warning);
    host_.running = false;
  }
  auto refreshedAt = reach_.LastRefreshAt();
  refreshWithSTUN("203.0.113.5", 40000, true);
  reach_.SyncLocalBindings(host_.stop);
  EXPECT_FALSE(reach_.QuerySTUN(host_.stop, 200ms).has_value());
  std::lock_guard<std::mutex> lock(host_.mu);
  EXPECT_EQ(host_.logs.size(), 1u);
  EXPECT_EQ(host_.publishes.size(), 1u);
  EXPECT_TRUE(host_.facts.externalIPv4.empty());
  EXPECT_EQ(reach_.LastRefreshAt(), refreshedAt);
}

TEST_F(ReachabilityTest, BrokenSocketIsRecoveredByAFullRefreshWithoutSessionsAndALightOneWithThem) {
  const std::string recovered = fmt::format("IPv4 监听套接字已自动恢复（UDP {}）", host_.v4->localPort);
  std::thread loop([&] { reach_.MaintenanceLoop(host_.stop); });
  {
    std::lock_guard<std::mutex> lock(host_.mu);
    host_.rebindNext = true;
  }
  reach_.TriggerNetworkRecovery();
  EXPECT_TRUE(eventually([&] { return host_.count(recovered) == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return host_.count("网络刷新：") == 1; }, 10s));

  {
    std::lock_guard<std::mutex> lock(host_.mu);
    host_.sessions = 1;
    host_.rebindNext = true;
  }
  reach_.TriggerNetworkRecovery();
  EXPECT_TRUE(eventually([&] { return host_.count(recovered) == 2; }, 10s));
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(host_.mu);
        return host_.changes == 1;
      },
      10s));
  EXPECT_EQ(host_.count("网络刷新："), 1u);  // no STUN, no UPnP during a session

  // The run's end ends the task at once, recovery or not.
  reach_.TriggerNetworkRecovery();
  host_.endRun();
  loop.join();
}

}  // namespace
}  // namespace tessaro::relay
