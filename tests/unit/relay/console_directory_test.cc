// The console directory through its own interface, with a fake LAN and a
// host that records what the directory tells it: what a scan probes and
// keeps, and the wake tracker.
#include "relay/controlplane/console_directory.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_lan.h"

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;
using testing::console;
using testing::FakeLAN;

class FakeConsoleHost : public ConsoleHost {
 public:
  FakeConsoleHost() { std::tie(stop_, cancel_) = base::WithCancel(base::Context::Background()); }

  RunFacts ConsoleRunFacts() override { return {true, false, stop_}; }
  void ConsolesChanged(bool notify) override {
    std::lock_guard<std::mutex> lock(mu);
    ++(notify ? notices : changes);
  }
  void ConsoleLog(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back(message);
  }
  void stop() { cancel_(); }

  std::mutex mu;
  int changes = 0;
  int notices = 0;
  std::vector<std::string> logs;

 private:
  base::ContextPtr stop_;
  base::CancelFunc cancel_;
};

class ConsoleDirectoryTest : public ::testing::Test {
 protected:
  void make(std::vector<std::string> statics = {}) {
    ConsoleDirectory::Options o;
    o.staticIPs = std::move(statics);
    o.hooks = lan_.hooks();
    o.wakeTrackerDelays = {10ms, 10ms, 10ms, 10ms, 10ms};
    o.now = [this] { return now_.load(); };
    dir_ = std::make_unique<ConsoleDirectory>(host_, tasks_, std::move(o));
  }
  void TearDown() override {
    host_.stop();
    tasks_.Wait();
  }

  FakeLAN lan_;
  FakeConsoleHost host_;
  controlTaskSet tasks_;
  std::atomic<base::MonoTime> now_{base::MonoNow()};
  std::unique_ptr<ConsoleDirectory> dir_;
};

TEST_F(ConsoleDirectoryTest, ScanDropsSilentConsolesUnlessRecentlyWoken) {
  make({"10.9.0.5"});
  auto a = console("AAA", "192.168.50.10", "ready");
  auto b = console("BBB", "192.168.50.11", "standby");
  std::vector<discovery::ConsoleInfo> answering = {a, b};
  {
    std::lock_guard<std::mutex> lock(lan_.mu);
    lan_.answer = [&](const std::vector<std::string>& ips) {
      std::vector<discovery::ConsoleInfo> out;
      for (const auto& c : answering) {
        if (std::find(ips.begin(), ips.end(), c.IP) != ips.end()) out.push_back(c);
      }
      return out;
    };
    lan_.subnetAnswer = {a, b};
  }
  dir_->Scan(true);
  ASSERT_EQ(dir_->Hosts(), (std::vector<discovery::ConsoleInfo>{a, b}));
  EXPECT_EQ(dir_->AddressOf("bbb"), std::optional<std::string>("192.168.50.11"));
  (void)lan_.takeCalls();

  // B was just woken and misses the next scan.
  {
    std::lock_guard<std::mutex> lock(lan_.mu);
    answering = {a};
  }
  dir_->SetWakeTrackerDelays({1h});
  dir_->TrackWake(b.IP, "BBB");
  dir_->Scan(false);
  auto hosts = dir_->Hosts();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1], b);  // kept unchanged while its wake-up is recent
  // Known hosts and the static address first; the static address in another
  // subnet once more from the LAN address and once unbound.
  EXPECT_EQ(lan_.takeCalls(),
            (std::vector<std::string>{"probe:192.168.50.2:192.168.50.10,192.168.50.11,10.9.0.5",
                                      "probe:192.168.50.2:10.9.0.5", "probe::10.9.0.5"}));

  // Once its time is up, it goes with its deadlines.
  now_ = now_.load() + 36s;
  dir_->Scan(false);
  hosts = dir_->Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].HostID, "AAA");
  EXPECT_EQ(dir_->WakeDeadlines(), 0u);
  EXPECT_FALSE(dir_->AddressOf("BBB").has_value());
}

TEST_F(ConsoleDirectoryTest, FullScanSweepsTheSubnetAndFailedProbesChangeNothing) {
  make();
  {
    std::lock_guard<std::mutex> lock(lan_.mu);
    lan_.subnetAnswer = {console("OLD", "192.168.50.40", "ready")};
  }
  dir_->Scan(true);
  {
    std::lock_guard<std::mutex> lock(lan_.mu);
    lan_.subnetAnswer = {console("NEW", "192.168.50.41", "standby")};
  }
  (void)lan_.takeCalls();
  dir_->Scan(true);
  EXPECT_EQ(lan_.takeCalls(), std::vector<std::string>{"subnet:192.168.50.2:192.168.50:192.168.50.2"});
  auto hosts = dir_->Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].HostID, "NEW");
  EXPECT_EQ(host_.changes, 2);

  lanProbeHooks failing = lan_.hooks();
  failing.scanSubnet = [](const base::Context&, const discovery::Scanner&, const std::string&,
                          const std::set<std::string>&) -> base::Result<std::vector<discovery::ConsoleInfo>> {
    return base::Err("socket: permission denied");
  };
  dir_->SetHooks(failing);
  dir_->Scan(true);
  EXPECT_EQ(dir_->Hosts(), hosts);
  EXPECT_EQ(host_.changes, 2);

  // Neither a LAN nor static addresses: no scan at all.
  {
    std::lock_guard<std::mutex> lock(lan_.mu);
    lan_.lan.reset();
  }
  dir_->SetHooks(lan_.hooks());
  dir_->Scan(true);
  EXPECT_TRUE(lan_.takeCalls().empty());
}

TEST_F(ConsoleDirectoryTest, WakeTrackerFollowsTheConsoleUntilReady) {
  make();
  std::atomic<int> probes{0};
  {
    std::lock_guard<std::mutex> lock(lan_.mu);
    lan_.answer = [&](const std::vector<std::string>& ips) {
      int n = ++probes;
      return std::vector<discovery::ConsoleInfo>{console("abc123", ips.front(), n < 5 ? "standby" : "ready")};
    };
  }
  dir_->TrackWake("192.168.50.30", " abc123 ");
  EXPECT_EQ(dir_->WakeDeadlines(), 2u);
  tasks_.Wait();
  EXPECT_EQ(probes.load(), 5);
  EXPECT_EQ(dir_->WakeDeadlines(), 0u);
  EXPECT_EQ(host_.logs, (std::vector<std::string>{"已向 192.168.50.30 发出唤醒包，正在跟踪开机状态…",
                                                  "主机 PS5-abc123 已开机就绪"}));
  EXPECT_EQ(host_.notices, 5);  // every answer is shown at once
  auto hosts = dir_->Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].State, "ready");
  auto calls = lan_.takeCalls();
  EXPECT_EQ(calls.back(), "probe:192.168.50.2:192.168.50.30");  // from the LAN address: same subnet
}

}  // namespace
}  // namespace tessaro::relay
