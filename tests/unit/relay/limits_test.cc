// The relay's resources stay bounded: bounded streams, tunnels and write
// queues per phone, and what a phone sent before its close still reaches a
// slow host.
#include <gtest/gtest.h>

#include "limits_fixture.h"

namespace tessaro::relay {
namespace limitstest {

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
  relay_->DataPlaneForTest().Limits().streams.SetLimits({2, 3});
  relay_->DataPlaneForTest().Limits().tunnels.SetLimits({2, 3});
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
  relay_->DataPlaneForTest().Limits().tcpStreamQueueLimit = kStreamLimit;
  auto p = phone();
  ASSERT_TRUE(p->hello("S", 0).has_value());
  p->sendReliable(kChannelTCP, kBridgeOpen, EncodeBridgeOpen(4, host.port(), "127.0.0.1"));
  auto opened = awaitReply(*p, kChannelTCP, kBridgeOpened);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->Body, (base::Bytes{0, 4, 1}));

  size_t peak = 0;
  bool closed = false;
  size_t sent = sendStreamData(*p, 4, kMaxSent, [&] {
    peak = std::max(peak, relay_->DataPlaneForTest().Limits().tcpWriteBudget->Used());
    for (auto& m : p->inbox()) closed = closed || (m.Channel == kChannelTCP && m.SubType == kTCPClose);
    return closed;
  });
  if (!closed) closed = awaitReply(*p, kChannelTCP, kTCPClose).has_value();
  EXPECT_TRUE(closed) << sent << " bytes sent without a close notice";
  EXPECT_LT(sent, kMaxSent);
  EXPECT_LE(peak, kStreamLimit);
  EXPECT_TRUE(hasLog("TCP 流 #4 待写入局域网主机的数据超过上限（64 KiB），主机未及时读取，已关闭该流"));
  // What was queued is dropped, said so, and given back.
  EXPECT_TRUE(eventually([&] { return relay_->DataPlaneForTest().Limits().tcpWriteBudget->Used() == 0; }));
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : logMessages()) {
      if (line.rfind("TCP 流 #4 关闭时仍有 ", 0) == 0) return true;
    }
    return false;
  }));
  // The stream's place is free again.
  EXPECT_TRUE(eventually([&] { return relay_->DataPlaneForTest().Limits().streams.OpenTotal() == 0; }));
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
  EXPECT_TRUE(eventually([&] { return relay_->DataPlaneForTest().Limits().tcpWriteBudget->Used() == 0; }));
}

}  // namespace limitstest
}  // namespace tessaro::relay
