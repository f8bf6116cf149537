// The relay's resources stay bounded: one run at a time however Start, Stop
// and restarts race; bounded streams, tunnels and write queues per phone;
// descriptor exhaustion refused cleanly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "phone.h"
#include "profile/pairing.h"
#include "relay/bridge_codec.h"
#include "relay/relay_server.h"
#include "test_support.h"

namespace tessaro::relay {
// Named, not anonymous: the test files of this package share one unity build.
namespace limitstest {

using namespace std::chrono_literals;
using testing::eventually;
using testing::messageText;
using testing::TestPhone;

std::string tempDir() {
  char tmpl[] = "/tmp/relay_limits_XXXXXX";
  return mkdtemp(tmpl);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The UDP sockets of this process bound to the port, over both families.
size_t udpSocketsOnPort(uint16_t port) {
  std::set<std::string> mine;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) mine.insert(target.substr(8, target.size() - 9));
  }
  size_t count = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && mine.count(inode) != 0) ++count;
    }
  }
  return count;
}

// Runs fn on a thread of its own and ends the test program when it has not
// returned in time: a hung stop cannot be cancelled, and the report says
// which step hung rather than leaving it to the test runner's time-out.
void mustReturnWithin(std::chrono::seconds limit, const char* what, std::function<void()> fn) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([fn = std::move(fn), finished] {
    fn();
    finished->set_value();
  }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %llds\n", what, static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
}

class RelayLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tempDir(); }
  void TearDown() override {
    if (relay_) relay_->Stop();
    relay_.reset();
    std::filesystem::remove_all(dir_);
  }

  void makeRelay(std::function<void(RelayServerOptions&)> tweak = nullptr) {
    RelayServerOptions o;
    o.Store = std::make_shared<profile::ConfigStore>(dir_ + "/config.json");
    o.LogDir = dir_ + "/logs";
    o.BindLoopbackOnly = true;
    o.DisableSideEffects = true;
    o.DeviceName = "Test Relay";
    if (tweak) tweak(o);
    auto r = NewRelayServer(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);
  }
  void startRelay(std::function<void(RelayServerOptions&)> tweak = nullptr) {
    makeRelay(std::move(tweak));
    ASSERT_TRUE(relay_->Start(0).has_value());
    port_ = relay_->Snapshot().BoundPort;
    ASSERT_NE(port_, 0);
    secret_ = *profile::Base64URLDecode(relay_->Config().Secret);
  }
  std::unique_ptr<TestPhone> phone() { return std::make_unique<TestPhone>(port_, secret_); }

  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    for (const auto& l : relay_->Snapshot().Logs) out.push_back(messageText(l));
    return out;
  }
  bool hasLog(const std::string& message) {
    return eventually([&] {
      auto logs = logMessages();
      return std::find(logs.begin(), logs.end(), message) != logs.end();
    });
  }

  std::string dir_;
  std::unique_ptr<RelayServer> relay_;
  uint16_t port_ = 0;
  base::Bytes secret_;
};

TEST_F(RelayLimitsTest, RacingStartsStopsAndRestartsKeepOneRunAndTheLastStopReturns) {
  constexpr int kTogglers = 12;
  constexpr int kRounds = 8;
  size_t threadsStopped = threadCount();
  startRelay();
  const uint16_t port = port_;
  // Loopback mode binds the port on 127.0.0.1 and on ::1.
  ASSERT_EQ(udpSocketsOnPort(port), 2u);
  size_t threadsOneRun = threadCount();

  std::vector<std::thread> togglers;
  mustReturnWithin(30s, "the racing starts and stops", [&] {
    for (int t = 0; t < kTogglers; ++t) {
      togglers.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          switch ((t + round) % 4) {
            case 0:
            case 1:
              (void)relay_->Start(port);
              break;
            case 2:
              relay_->Stop();
              break;
            default:
              // A configuration change that restarts a running relay.
              (void)relay_->RegenerateSecret();
          }
        }
      });
    }
    for (auto& t : togglers) t.join();
  });

  ASSERT_TRUE(relay_->Start(port).has_value());
  EXPECT_TRUE(relay_->IsRunning());
  EXPECT_EQ(udpSocketsOnPort(port), 2u);
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsOneRun; }))
      << threadCount() << " threads, one run has " << threadsOneRun;

  // The final stop returns, and leaves nothing bound or running.
  mustReturnWithin(20s, "the final Stop", [r = relay_.get()] { r->Stop(); });
  EXPECT_FALSE(relay_->IsRunning());
  EXPECT_EQ(udpSocketsOnPort(port), 0u);
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsStopped; }))
      << threadCount() << " threads, " << threadsStopped << " before the first start";
}

}  // namespace limitstest
}  // namespace tessaro::relay
