// The relay's resources stay bounded: one run at a time however Start, Stop
// and restarts race; bounded streams, tunnels and write queues per phone;
// descriptor exhaustion refused cleanly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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
#include "relay/resource_limits.h"
#include "relay_fixture.h"
#include "test_support.h"

namespace tessaro::relay {

// Lowers the relay's ceilings so that tests reach them with a few opens.
class LimitsTestPeer {
 public:
  static void setStreamLimits(RelayServer& r, size_t perSession, size_t total) {
    r.limits->streams.SetLimits({perSession, total});
  }
  static void setTunnelLimits(RelayServer& r, size_t perSession, size_t total) {
    r.limits->tunnels.SetLimits({perSession, total});
  }
  static void setStreamQueueLimit(RelayServer& r, size_t bytes) { r.limits->tcpStreamQueueLimit = bytes; }
  static size_t queuedStreamBytes(RelayServer& r) { return r.limits->tcpWriteBudget->Used(); }
  static size_t openStreams(RelayServer& r) { return r.limits->streams.OpenTotal(); }
  static void setMaxSessions(RelayServer& r, int n) {
    std::lock_guard<std::mutex> lock(r.mu);
    r.maxConcurrentSessions = n;
  }
};

// Named, not anonymous: the test files of this package share one unity build.
namespace limitstest {

using namespace std::chrono_literals;
using testing::eventually;
using testing::messageText;
using testing::TestPhone;

std::string tempDir() { return testing::makeTempDir("relay_limits_"); }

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

// Waits for a reply on the channel while resending the phone's own frames
// that were not acknowledged: a datagram lost on a loaded machine is then
// repaired as a real phone would.
std::optional<protocol::DeliveredMessage> awaitReply(TestPhone& p, uint8_t channel, uint8_t subType,
                                                     std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto m = p.awaitSub(channel, subType, 50ms)) return m;
    (void)p.awaitWindow(0, 50ms);
  }
  return std::nullopt;
}

class RelayLimitsTest : public testing::RelayFixture {};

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

TEST(ResourceLimits, ByteBudgetTakesUpToItsCeilingAndNoFurther) {
  ByteBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));  // nothing is taken by a refusal
  EXPECT_EQ(budget.Used(), 60u);
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(100);
  EXPECT_FALSE(budget.TryTake(101));
  EXPECT_TRUE(budget.TryTake(100));
}

TEST(ResourceLimits, OpenQuotaCountsPerSessionAndInTotalAndSlotsGiveBack) {
  OpenQuota quota({2, 3});
  auto a1 = quota.TryAcquire(1);
  auto a2 = quota.TryAcquire(1);
  EXPECT_TRUE(a1 && a2);
  EXPECT_EQ(quota.TryAcquire(1), nullptr);  // the session's ceiling
  auto b1 = quota.TryAcquire(2);
  EXPECT_TRUE(b1);
  EXPECT_EQ(quota.TryAcquire(2), nullptr);  // the relay's ceiling
  EXPECT_EQ(quota.OpenTotal(), 3u);
  a1.reset();
  EXPECT_EQ(quota.OpenCount(1), 1u);
  EXPECT_TRUE(quota.TryAcquire(2));  // dropped again at once
  // A slot may outlive its quota.
  auto survivor = std::make_unique<OpenQuota>(OpenQuota::Limits{1, 1});
  auto slot = survivor->TryAcquire(9);
  survivor.reset();
  slot.reset();
}

// A listening socket that completes connections in the kernel and, until
// told, reads nothing: a LAN host that stops reading.
class StalledHost {
 public:
  StalledHost() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);
  }
  ~StalledHost() {
    for (int c : conns_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Accepts the next connection and reads it to its end, at most `limit`.
  base::Bytes readOneToEnd(size_t limit, std::chrono::milliseconds timeout) {
    base::Bytes out;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
    int c = accept(fd_, nullptr, nullptr);
    conns_.push_back(c);
    uint8_t buf[65536];
    for (;;) {
      pollfd cp{c, POLLIN, 0};
      if (poll(&cp, 1, static_cast<int>(timeout.count())) <= 0) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      if (out.size() >= limit) break;
    }
    return out;
  }

 private:
  int fd_;
  uint16_t port_;
  std::vector<int> conns_;
};

// Sends `total` bytes of a pattern on the stream, keeping the phone's own
// backlog small so that no datagram is lost on the way. Stops early when
// `stop` says so; returns the bytes sent.
size_t sendStreamData(TestPhone& p, uint16_t id, size_t total, const std::function<bool()>& stop = nullptr) {
  constexpr size_t kPiece = 890;
  base::Bytes piece(kPiece);
  size_t sent = 0;
  while (sent < total) {
    if (stop && stop()) break;
    size_t n = std::min(kPiece, total - sent);
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((sent + i) % 251);
    p.sendReliable(kChannelTCP, kTCPData, EncodeTCPData(id, base::ByteView(piece.data(), n)));
    sent += n;
    if ((sent / kPiece) % 32 == 0 && !p.awaitWindow(8)) break;
  }
  (void)p.awaitWindow(0);
  return sent;
}

TEST_F(RelayLimitsTest, StreamsAndTunnelsPastTheCeilingsAreRefusedWithTheKnownTexts) {
  StalledHost host;
  constexpr uint16_t kTunnelPort = 9;  // nothing needs to listen for a tunnel to open
  struct kind {
    const char* name;
    uint8_t channel;
    uint16_t port;
    const char* refusal;
    const char* logStart;
  };
  const kind kinds[] = {
      {"tcp", kChannelTCP, host.port(), kTCPOpenRefusedText,
       "手机 A 打开的 TCP 流已达上限（每台 2 个 / 共 3 个）"},
      {"udp", kChannelUDP, kTunnelPort, kUDPOpenRefusedText,
       "手机 A 打开的 UDP 隧道已达上限（每台 2 个 / 共 3 个）"},
  };
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{host.port(), true}};
    o.AllowedUDPPorts = {{kTunnelPort, true}};
    o.MaxConcurrentSessions = 2;
  });
  LimitsTestPeer::setStreamLimits(*relay_, 2, 3);
  LimitsTestPeer::setTunnelLimits(*relay_, 2, 3);
  auto a = phone();
  auto b = phone();
  ASSERT_TRUE(a->hello("A", 0).has_value());
  ASSERT_TRUE(b->hello("B", 0).has_value());
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto open = [&](TestPhone& p, uint16_t id) -> std::optional<BridgeOpened> {
      p.sendReliable(k.channel, kBridgeOpen, EncodeBridgeOpen(id, k.port, "127.0.0.1"));
      auto m = awaitReply(p, k.channel, kBridgeOpened);
      if (!m) return std::nullopt;
      return DecodeBridgeOpened(m->Body);
    };
    EXPECT_TRUE(open(*a, 1)->ok);
    EXPECT_TRUE(open(*a, 2)->ok);
    auto refused = open(*a, 3);  // past the session's ceiling
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->id, 3);
    EXPECT_EQ(refused->error, k.refusal);
    EXPECT_TRUE(hasLog(std::string(k.logStart) +
                       (k.channel == kChannelTCP ? "，已拒绝新的连接" : "，已拒绝新的隧道")));
    EXPECT_TRUE(open(*b, 1)->ok);
    refused = open(*b, 2);  // past the relay's ceiling
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error, k.refusal);
    // A close gives the place back.
    a->sendReliable(k.channel, k.channel == kChannelTCP ? kTCPClose : kUDPClose,
                    k.channel == kChannelTCP ? EncodeTCPClose(1) : EncodeUDPClose(1));
    EXPECT_TRUE(eventually([&] {
      auto r = open(*b, 3);
      return r && r->ok;
    }));
  }
}

TEST_F(RelayLimitsTest, AHostThatStopsReadingEndsItsStreamWithTheNoticeAndAFlatQueue) {
  constexpr size_t kStreamLimit = 64 << 10;
  // Past the host's and the relay's socket buffers (about 3 MB on loopback).
  constexpr size_t kMaxSent = 16 << 20;
  StalledHost host;
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{host.port(), true}};
  });
  LimitsTestPeer::setStreamQueueLimit(*relay_, kStreamLimit);
  auto p = phone();
  ASSERT_TRUE(p->hello("S", 0).has_value());
  p->sendReliable(kChannelTCP, kBridgeOpen, EncodeBridgeOpen(4, host.port(), "127.0.0.1"));
  auto opened = awaitReply(*p, kChannelTCP, kBridgeOpened);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->Body, (base::Bytes{0, 4, 1}));

  size_t peak = 0;
  bool closed = false;
  size_t sent = sendStreamData(*p, 4, kMaxSent, [&] {
    peak = std::max(peak, LimitsTestPeer::queuedStreamBytes(*relay_));
    for (auto& m : p->inbox()) closed = closed || (m.Channel == kChannelTCP && m.SubType == kTCPClose);
    return closed;
  });
  if (!closed) closed = awaitReply(*p, kChannelTCP, kTCPClose).has_value();
  EXPECT_TRUE(closed) << sent << " bytes sent without a close notice";
  EXPECT_LT(sent, kMaxSent);
  EXPECT_LE(peak, kStreamLimit);
  EXPECT_TRUE(hasLog("TCP 流 #4 待写入局域网主机的数据超过上限（64 KiB），主机未及时读取，已关闭该流"));
  // What was queued is dropped, said so, and given back.
  EXPECT_TRUE(eventually([&] { return LimitsTestPeer::queuedStreamBytes(*relay_) == 0; }));
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : logMessages()) {
      if (line.rfind("TCP 流 #4 关闭时仍有 ", 0) == 0) return true;
    }
    return false;
  }));
  // The stream's place is free again.
  EXPECT_TRUE(eventually([&] { return LimitsTestPeer::openStreams(*relay_) == 0; }));
}

TEST_F(RelayLimitsTest, DataSentBeforeThePhonesCloseStillReachesASlowHost) {
  // More than the socket buffers hold, so some of it still waits in the
  // relay's queue when the close arrives.
  constexpr size_t kTotal = 3500000;
  StalledHost host;
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{host.port(), true}};
  });
  auto p = phone();
  ASSERT_TRUE(p->hello("F", 0).has_value());
  p->sendReliable(kChannelTCP, kBridgeOpen, EncodeBridgeOpen(6, host.port(), "127.0.0.1"));
  ASSERT_TRUE(awaitReply(*p, kChannelTCP, kBridgeOpened).has_value());
  ASSERT_EQ(sendStreamData(*p, 6, kTotal), kTotal);
  p->sendReliable(kChannelTCP, kTCPClose, EncodeTCPClose(6));
  ASSERT_TRUE(p->awaitWindow(0));
  base::Bytes got = host.readOneToEnd(kTotal + 1, 3000ms);
  ASSERT_EQ(got.size(), kTotal);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i % 251) << i;
  EXPECT_FALSE(p->awaitSub(kChannelTCP, kTCPClose, 200ms).has_value());
  EXPECT_TRUE(eventually([&] { return LimitsTestPeer::queuedStreamBytes(*relay_) == 0; }));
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
      ASSERT_TRUE(eventually([&] { return LimitsTestPeer::openStreams(*relay_) == 0; }));
      threadsAfterWarmUp = threadCount();
      mapsAfterWarmUp = mapCount();
    }
  }
  ASSERT_TRUE(eventually([&] { return LimitsTestPeer::openStreams(*relay_) == 0; }));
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
