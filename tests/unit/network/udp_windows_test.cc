// The UDP sockets on Winsock, run under Wine on loopback only: the round
// trip, the relay's preparation, reads that end on time-out, cancel and
// shutdown, the per-packet options, and reads that outlive an ICMP "port
// unreachable" for an earlier send (SIO_UDP_CONNRESET off).
#include <gtest/gtest.h>

#include <thread>

#include "network/socket_sys.h"
#include "network/udp.h"

namespace tessaro::network {
namespace {

using base::Context;
using namespace std::chrono_literals;

// A failed query becomes -1 without a failure of its own. None of the values expected below is -1,
// so the comparison at the call fails instead.
int intOption(int fd, int level, int name) { return sys::IntOption(fd, level, name).value_or(-1); }

TEST(WindowsUDPSocket, LoopbackRoundTripReportsSenderAndLocalPort) {
  auto ctx = Context::Background();
  auto a = ListenUDP4(*ctx, "127.0.0.1:0");
  auto b = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(a->LocalAddr().port, 0);
  EXPECT_EQ(a->LocalAddr().ip.String(), "127.0.0.1");
  // The datagram is queued at b, so the read can follow in the same thread.
  ASSERT_TRUE(a->SendTo(base::AsBytes("hello"), b->LocalAddr()));
  std::array<uint8_t, 64> buf;
  auto d = b->RecvFrom(*ctx, buf, 5s);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(base::AsString({buf.data(), d->size}), "hello");
  EXPECT_EQ(d->from, a->LocalAddr());
}

TEST(WindowsUDPSocket, ReadOutlivesPortUnreachableForAnEarlierSend) {
  auto ctx = Context::Background();
  auto a = ListenUDP4(*ctx, "127.0.0.1:0");
  auto b = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(a && b);
  UDPAddr gone;
  {
    // Opened while a and b hold their ports, so gone differs from both. The inner block ends the
    // socket's life, which leaves a port that had an owner a moment ago and now has none.
    auto closed = ListenUDP4(*ctx, "127.0.0.1:0");
    ASSERT_TRUE(closed);
    gone = closed->LocalAddr();
  }
  // The loopback answers these with ICMP "port unreachable".
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->SendTo(base::AsBytes("lost"), gone));
  // Gives the ICMP replies time to reach a before it reads. Without the pause the read might
  // succeed merely because no error had arrived yet.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(b->SendTo(base::AsBytes("after"), a->LocalAddr()));
  std::array<uint8_t, 16> buf;
  auto d = a->RecvFrom(*ctx, buf, 5s);
  // By default Winsock reports such a reply as a connection reset on a later receive, which would
  // show up here in place of the datagram from b.
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(base::AsString({buf.data(), d->size}), "after");
  // And nothing else is pending: a short read times out rather than failing.
  auto none = a->RecvFrom(*ctx, buf, 20ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrTimeout)) << none.error().Message();
}

TEST(WindowsUDPSocket, PreparedWithoutAddressSharingClaimedAndWithLargeBuffers) {
  auto ctx = Context::Background();
  auto s = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(s);
  EXPECT_EQ(intOption(s->Fd(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(intOption(s->Fd(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE), 1);
  EXPECT_GE(intOption(s->Fd(), SOL_SOCKET, SO_RCVBUF), 256 << 10);
  if (auto v6 = ListenUDP6Only(*ctx, "[::1]:0")) {
    EXPECT_EQ(intOption(v6->Fd(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_EQ(intOption(v6->Fd(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE), 1);
  }
  // A socket asking to share cannot take the claimed port.
  SOCKET thief = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(thief, INVALID_SOCKET);
  BOOL on = TRUE;
  setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(s->LocalAddr().port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(thief, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  closesocket(thief);
}

TEST(WindowsUDPSocket, ListenRefusesUnusableAddresses) {
  auto ctx = Context::Background();
  // Not here: binding an address the machine does not have, which Wine
  // allows where Windows refuses.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", false},
      {"127.0.0.1:99999", false},
      {"[::1]:0", false},
      {":0", true},
  };
  for (const auto& [addr, ok] : cases) {
    auto s = ListenUDP4(*ctx, addr);
    EXPECT_EQ(s.has_value(), ok) << addr << ": " << (s ? "" : s.error().Message());
  }
  auto [cctx, cancel] = base::WithCancel(ctx);
  // The address is valid, so only the cancelled context can make this call fail.
  cancel();
  auto s = ListenUDP4(*cctx, "127.0.0.1:0");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrCanceled));
}

TEST(WindowsUDPSocket, ReadEndsOnTimeoutCancelAndShutdown) {
  auto root = Context::Background();
  auto s = ListenUDP4(*root, "127.0.0.1:0");
  ASSERT_TRUE(s);
  std::array<uint8_t, 8> buf;
  auto r = s->RecvFrom(*root, buf, 20ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));

  auto [ctx, cancel] = base::WithCancel(root);
  // The delay lets the read below block first, so the test normally covers waking a waiting read
  // and not just an early check of the context.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  r = s->RecvFrom(*ctx, buf);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    s->Shutdown();
  });
  // The limit turns a Shutdown that wakes nobody into ErrTimeout after 10 s, which fails the check
  // below instead of hanging the test.
  r = s->RecvFrom(*root, buf, 10s);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().Message();
  s->Close();
  // A second Close must be harmless.
  s->Close();
  EXPECT_FALSE(s->IsOpen());
}

TEST(WindowsSocketOptions, TTLDontFragmentAndBroadcast) {
  auto ctx = Context::Background();
  auto s = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(s);
  // The nearest values outside 1 to 255; a refusal reports 0 as the previous TTL.
  for (int bad : {0, 256}) EXPECT_EQ(SetIPv4TTL(*s, bad), std::make_pair(0, false)) << bad;
  auto [prev, ok] = SetIPv4TTL(*s, 3);
  EXPECT_TRUE(ok);
  // The system's default TTL is not assumed, only that a positive one was in force.
  EXPECT_GT(prev, 0);
  EXPECT_EQ(intOption(s->Fd(), IPPROTO_IP, IP_TTL), 3);
  EXPECT_TRUE(SetDontFragment(*s, true));
  // Winsock has a plain on/off option here, so the read-back is 1 or 0 and not a discovery mode as
  // on Linux.
  EXPECT_EQ(intOption(s->Fd(), IPPROTO_IP, IP_DONTFRAGMENT), 1);
  EXPECT_TRUE(SetDontFragment(*s, false));
  EXPECT_EQ(intOption(s->Fd(), IPPROTO_IP, IP_DONTFRAGMENT), 0);
  EXPECT_TRUE(EnableBroadcast(*s));
  EXPECT_EQ(intOption(s->Fd(), SOL_SOCKET, SO_BROADCAST), 1);
  // An invalid descriptor must give false even when the request is to switch the option off.
  EXPECT_FALSE(SetDontFragment(-1, false, true));
  EXPECT_FALSE(EnableBroadcast(-1));
}

}  // namespace
}  // namespace tessaro::network
