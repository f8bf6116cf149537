// The relay's resources on Linux: one run at a time however Start, Stop and
// restarts race (the kernel's socket tables tell what is bound), descriptor
// exhaustion refused cleanly, and short streams that leave no threads or
// memory maps behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "limits_fixture.h"

namespace tessaro::relay {
namespace limitstest {

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The local addresses (as the kernel's tables write them) of this process's
// UDP sockets bound to the port, over both families, once each: a table read
// while other programs bind may list a socket twice.
std::vector<std::string> udpSocketsOnPort(uint16_t port) {
  std::set<std::string> mine;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) mine.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> found;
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
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && mine.erase(inode) != 0) {
        found.push_back(local + " inode " + inode);
      }
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "; ";
  return out;
}

TEST_F(RelayLimitsTest, RacingStartsStopsAndRestartsKeepOneRunAndTheLastStopReturns) {
  constexpr int kTogglers = 12;
  constexpr int kRounds = 8;
  startRelay();
  const uint16_t port = port_;
  // Counted after one run: the process starts a few threads of its own once
  // (a timer for deadlines, a sanitizer's helper) and keeps them.
  relay_->Stop();
  size_t threadsStopped = threadCount();
  ASSERT_TRUE(relay_->Start(port).has_value());
  // Loopback mode binds the port on 127.0.0.1 and on ::1.
  ASSERT_EQ(udpSocketsOnPort(port).size(), 2u) << joined(udpSocketsOnPort(port));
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
  EXPECT_EQ(udpSocketsOnPort(port).size(), 2u) << joined(udpSocketsOnPort(port));
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsOneRun; }))
      << threadCount() << " threads, one run has " << threadsOneRun;

  // The final stop returns, and leaves nothing bound or running.
  mustReturnWithin(20s, "the final Stop", [r = relay_.get()] { r->Stop(); });
  EXPECT_FALSE(relay_->IsRunning());
  EXPECT_EQ(udpSocketsOnPort(port).size(), 0u) << joined(udpSocketsOnPort(port));
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsStopped; }))
      << threadCount() << " threads, " << threadsStopped << " before the first start";
}

// Fills every free descriptor below a lowered limit, as a relay that has run
// out of them sees it; restores both on destruction.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    setrlimit(RLIMIT_NOFILE, &lowered);
    refill();
  }
  ~DescriptorExhaustion() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Takes whatever a descriptor closed meanwhile left free.
  void refill() {
    for (;;) {
      int fd = dup(STDERR_FILENO);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(RelayLimitsTest, OutOfDescriptorsASessionIsRefusedCleanlyAndTheNextOneWorks) {
  constexpr uint16_t kTunnelPort = 9;
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedUDPPorts = {{kTunnelPort, true}};
    o.MaxConcurrentSessions = 2;
  });
  auto before = phone();
  ASSERT_TRUE(before->hello("Before", 0).has_value());
  auto during = phone();
  base::Bytes clientNonce(16, 0x5A);
  {
    DescriptorExhaustion exhausted;
    // The hello costs no descriptor and is answered; the packet that proves
    // the session finds none free and admits nothing.
    ASSERT_TRUE(during->hello("During", 0, clientNonce, /*prove=*/false).has_value());
    during->sendSession(protocol::TypePing, base::Bytes{'p', 'r', 'o', 'o', 'f'});
    EXPECT_FALSE(during->recvType(protocol::TypePing, 1000ms).has_value());
    exhausted.refill();
    // A tunnel needs descriptors too: refused with the reason.
    before->sendReliable(kChannelUDP, kBridgeOpen, EncodeBridgeOpen(1, kTunnelPort, "127.0.0.1"));
    auto m = awaitReply(*before, kChannelUDP, kBridgeOpened);
    ASSERT_TRUE(m.has_value());
    auto opened = DecodeBridgeOpened(m->Body);
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(opened->ok);
    EXPECT_NE(opened->error.find("Too many open files"), std::string::npos) << opened->error;
  }
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.ActiveSessionCount, 1);
  std::string refusal = fmt::format("手机 127.0.0.1:{} 接入失败，系统资源不足：", during->localPort());
  bool logged = false;
  for (const auto& line : logMessages()) logged = logged || line.rfind(refusal, 0) == 0;
  EXPECT_TRUE(logged) << refusal;

  // With descriptors back, the same phone is admitted and served.
  auto ack = during->hello("During", 0, clientNonce);
  ASSERT_TRUE(ack.has_value());
  during->sendReliable(kChannelUDP, kBridgeOpen, EncodeBridgeOpen(2, kTunnelPort, "127.0.0.1"));
  auto m = awaitReply(*during, kChannelUDP, kBridgeOpened);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(DecodeBridgeOpened(m->Body)->ok);
  EXPECT_EQ(relay_->Snapshot().ActiveSessionCount, 2);
}

size_t mapCount() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// Accepts every connection and reads each to its end on a thread of its own.
class SinkHost {
 public:
  SinkHost() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);
    thread_ = std::thread([this] {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      while (!stop_) {
        for (auto& p : fds) p.revents = 0;
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          char buf[4096];
          if (read(fds[i].fd, buf, sizeof buf) <= 0) {
            close(fds[i].fd);
            fds[i].fd = -1;
          }
        }
        std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
        if (fds[0].revents != 0) {
          int c = accept(fd_, nullptr, nullptr);
          if (c >= 0) fds.push_back({c, POLLIN, 0});
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    });
  }
  ~SinkHost() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(RelayLimitsTest, ShortStreamsLeaveNoThreadsOrMapsBehindWhileTheRunGoesOn) {
  constexpr int kWarmUp = 40;
  constexpr int kStreams = 400;
  SinkHost host;
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{host.port(), true}};
  });
  auto p = phone();
  ASSERT_TRUE(p->hello("T", 0).has_value());
  size_t threadsAfterWarmUp = 0;
  size_t mapsAfterWarmUp = 0;
  for (int i = 0; i < kStreams; ++i) {
    uint16_t id = static_cast<uint16_t>(i % 8 + 1);
    p->sendReliable(kChannelTCP, kBridgeOpen, EncodeBridgeOpen(id, host.port(), "127.0.0.1"));
    auto opened = awaitReply(*p, kChannelTCP, kBridgeOpened);
    ASSERT_TRUE(opened.has_value()) << i;
    p->sendReliable(kChannelTCP, kTCPData, EncodeTCPData(id, base::AsBytes("ping")));
    p->sendReliable(kChannelTCP, kTCPClose, EncodeTCPClose(id));
    ASSERT_TRUE(p->awaitWindow(0)) << i;
    if (i == kWarmUp) {
      ASSERT_TRUE(eventually([&] { return relay_->DataPlaneForTest().Limits().streams.OpenTotal() == 0; }));
      threadsAfterWarmUp = threadCount();
      mapsAfterWarmUp = mapCount();
    }
  }
  ASSERT_TRUE(eventually([&] { return relay_->DataPlaneForTest().Limits().streams.OpenTotal() == 0; }));
  // Every stream had a reader and a writer thread: kept until the run's end,
  // their stacks would add hundreds of maps.
  constexpr size_t kSlack = 64;
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsAfterWarmUp + 4; }))
      << threadCount() << " threads, " << threadsAfterWarmUp << " after the warm-up";
  EXPECT_LE(mapCount(), mapsAfterWarmUp + kSlack) << mapsAfterWarmUp << " maps after the warm-up";
  EXPECT_TRUE(relay_->IsRunning());
}

}  // namespace limitstest
}  // namespace tessaro::relay
