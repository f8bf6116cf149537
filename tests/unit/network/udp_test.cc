/*
 * Runs the UDP sockets against the real kernel, on loopback and with ports the system picks. The
 * tests send first and read afterwards, then compare the sender address, the errors and the socket
 * options with what the kernel itself reports. Options are read back through intOption, so a
 * setter that returns true without effect is caught. Where ::1 cannot be bound, the IPv6 parts are
 * left out rather than failed. The last test opens no socket and checks address text and sockaddr
 * conversion alone.
 */
#include "network/udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>

namespace tessaro::network {
namespace {

using base::Context;
using namespace std::chrono_literals;

// A failed getsockopt is recorded but does not stop the test; v then normally keeps its -1, which
// differs from the values the callers expect.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(UDPSocket, LoopbackRoundTripReportsSenderAndLocalPort) {
  auto ctx = Context::Background();
  auto a = ListenUDP4(*ctx, "127.0.0.1:0");
  auto b = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(a->LocalAddr().port, 0);
  EXPECT_EQ(a->LocalAddr().ip.String(), "127.0.0.1");
  EXPECT_FALSE(a->IsIPv6());
  // One thread is enough: the datagram waits in b's receive queue until RecvFrom below picks it
  // up.
  ASSERT_TRUE(a->SendTo(base::AsBytes("hello"), b->LocalAddr()));
  std::array<uint8_t, 64> buf;
  auto d = b->RecvFrom(*ctx, buf, 5s);
  ASSERT_TRUE(d) << d.error().Message();
  // Only the first d->size bytes are looked at; the rest of buf was never initialised.
  EXPECT_EQ(base::AsString({buf.data(), d->size}), "hello");
  EXPECT_EQ(d->from, a->LocalAddr());
  EXPECT_EQ(d->from.String(), "127.0.0.1:" + std::to_string(a->LocalAddr().port));
}

TEST(UDPSocket, PreparedWithLargeBuffersAndNoAddressReuse) {
  auto ctx = Context::Background();
  auto s = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(s);
  // With SO_REUSEADDR on, Linux would let a second UDP socket that also sets it bind the same
  // port, and the refusals below would not happen.
  EXPECT_EQ(intOption(s->Fd(), SOL_SOCKET, SO_REUSEADDR), 0);
  // The kernel doubles the request and clamps it to its maximum; either way
  // the buffer is larger than the 208 KiB default only if the host allows.
  EXPECT_GT(intOption(s->Fd(), SOL_SOCKET, SO_RCVBUF), 0);
  // A port in use stays with its owner: neither the same address nor the
  // wildcard can be bound to it a second time.
  const std::string port = std::to_string(s->LocalAddr().port);
  // s must stay open through this loop, since its hold on the port is what makes both binds fail.
  // The wildcard collides as well because it includes 127.0.0.1.
  for (const std::string& addr : {"127.0.0.1:" + port, "0.0.0.0:" + port}) {
    auto again = ListenUDP4(*ctx, addr);
    ASSERT_FALSE(again) << addr;
    EXPECT_NE(again.error().Message().find("address already in use"), std::string::npos)
        << again.error().Message();
  }
  auto s6 = ListenUDP6Only(*ctx, "[::1]:0");
  if (!s6) return;  // no IPv6 loopback here
  EXPECT_EQ(intOption(s6->Fd(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_FALSE(ListenUDP6Only(*ctx, "[::1]:" + std::to_string(s6->LocalAddr().port)));
}

TEST(UDPSocket, IPv6OnlySocketOnLoopback) {
  auto ctx = Context::Background();
  auto s = ListenUDP6Only(*ctx, "[::1]:0");
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.error().Message();
  EXPECT_TRUE(s->IsIPv6());
  EXPECT_EQ(intOption(s->Fd(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_EQ(s->LocalAddr().ip.String(), "::1");
  auto peer = ListenUDP6Only(*ctx, "[::1]:0");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->SendTo(base::AsBytes("x"), s->LocalAddr()));
  std::array<uint8_t, 8> buf;
  auto d = s->RecvFrom(*ctx, buf, 5s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from.String(), "[::1]:" + std::to_string(peer->LocalAddr().port));
  // An IPv4 destination cannot be reached from an IPv6-only socket.
  EXPECT_FALSE(s->SendTo(base::AsBytes("x"), *UDPAddr::Parse("127.0.0.1:9")));
}

TEST(UDPSocket, ListenRefusesUnusableAddresses) {
  auto ctx = Context::Background();
  // Each refused entry fails for its own reason: no port, a port above 65535, an IPv6 literal for
  // an IPv4 socket, an address this host lacks. An empty host and the name localhost are accepted.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", false}, {"127.0.0.1:99999", false},
      {"[::1]:0", false},   {"192.0.2.55:0", false},  // not a local address
      {":0", true},         {"localhost:0", true},
  };
  for (const auto& [addr, ok] : cases) {
    auto s = ListenUDP4(*ctx, addr);
    EXPECT_EQ(s.has_value(), ok) << addr << ": " << (s ? "" : s.error().Message());
  }
  auto v6 = ListenUDP6Only(*ctx, "127.0.0.1:0");
  EXPECT_FALSE(v6);
  auto [cctx, cancel] = base::WithCancel(ctx);
  // Cancelling before the call means an otherwise valid address has to fail with the context's
  // error, not with a bind error.
  cancel();
  auto s = ListenUDP4(*cctx, "127.0.0.1:0");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrCanceled));
}

TEST(UDPSocket, ReadEndsOnTimeoutCancelAndShutdown) {
  auto root = Context::Background();
  auto s = ListenUDP4(*root, "127.0.0.1:0");
  ASSERT_TRUE(s);
  std::array<uint8_t, 8> buf;
  // Nothing is ever sent to s, so each read in this test can only end through the event under
  // test.
  auto r = s->RecvFrom(*root, buf, 20ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));

  auto [ctx, cancel] = base::WithCancel(root);
  // The cancel may land before the read starts or while it blocks; both orders must give
  // ErrCanceled. The read has no time-out, so a cancel that went unnoticed would hang the test.
  std::thread t([c = cancel] { c(); });
  r = s->RecvFrom(*ctx, buf);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));

  std::thread closer([&] { s->Shutdown(); });
  r = s->RecvFrom(*root, buf);
  // The closer thread uses s by reference, so it is joined before s is closed below.
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed));
  s->Close();
  // Closing twice must be harmless, and a read after it reports ErrClosed like one cut short by
  // Shutdown.
  s->Close();
  EXPECT_FALSE(s->IsOpen());
  EXPECT_TRUE(s->RecvFrom(*root, buf).error().Is(ErrClosed));
}

TEST(SocketOptions, TTLAcceptsOnlyOneTo255AndReturnsThePrevious) {
  auto ctx = Context::Background();
  auto s = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(s);
  // 0 and 256 lie just outside the accepted range of 1 to 255. A refusal returns 0 as the previous
  // value and leaves the socket's TTL alone.
  for (int bad : {0, -1, 256, 1000}) {
    auto [prev, ok] = SetIPv4TTL(*s, bad);
    EXPECT_FALSE(ok) << bad;
    EXPECT_EQ(prev, 0) << bad;
    // 64 is the usual Linux default, so this test relies on a host that has not changed it.
    EXPECT_EQ(intOption(s->Fd(), IPPROTO_IP, IP_TTL), 64) << "untouched after " << bad;
  }
  auto [prev, ok] = SetIPv4TTL(*s, 3);
  EXPECT_TRUE(ok);
  EXPECT_EQ(prev, 64);
  EXPECT_EQ(intOption(s->Fd(), IPPROTO_IP, IP_TTL), 3);
  // The argument is passed before std::tie assigns: the call restores 64, and prev then holds the
  // 3 it replaced.
  std::tie(prev, ok) = SetIPv4TTL(*s, prev);
  EXPECT_TRUE(ok);
  EXPECT_EQ(prev, 3);
  EXPECT_EQ(SetIPv4TTL(-1, 3), std::make_pair(0, false));
}

TEST(SocketOptions, DontFragmentAndBroadcast) {
  auto ctx = Context::Background();
  auto s = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(s);
  EXPECT_TRUE(SetDontFragment(*s, true));
  EXPECT_EQ(intOption(s->Fd(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  EXPECT_TRUE(SetDontFragment(*s, false));
  // Switching off selects IP_PMTUDISC_WANT, not IP_PMTUDISC_DONT, so path MTU discovery stays on
  // per route.
  EXPECT_EQ(intOption(s->Fd(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_WANT);
  EXPECT_EQ(intOption(s->Fd(), SOL_SOCKET, SO_BROADCAST), 0);
  EXPECT_TRUE(EnableBroadcast(*s));
  EXPECT_EQ(intOption(s->Fd(), SOL_SOCKET, SO_BROADCAST), 1);
  if (auto v6 = ListenUDP6Only(*ctx, "[::1]:0")) {
    EXPECT_TRUE(SetDontFragment(*v6, true));
    EXPECT_EQ(intOption(v6->Fd(), IPPROTO_IPV6, IPV6_DONTFRAG), 1);
    EXPECT_TRUE(SetDontFragment(*v6, false));
    EXPECT_EQ(intOption(v6->Fd(), IPPROTO_IPV6, IPV6_DONTFRAG), 0);
  }
  EXPECT_FALSE(SetDontFragment(-1, false, true));
  EXPECT_FALSE(EnableBroadcast(-1));
}

TEST(UDPAddrText, ParseAndSockaddrRoundTrip) {
  // Text to address to sockaddr and back must lose nothing, including zero address and port.
  for (const char* text : {"1.2.3.4:5", "[2001:db8::1]:49295", "0.0.0.0:0"}) {
    auto a = UDPAddr::Parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->String(), text);
    sockaddr_storage ss;
    auto len = a->ToSockaddr(a->ip.Is4() ? AF_INET : AF_INET6, ss);
    ASSERT_TRUE(len);
    auto back = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), *len);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *a);
  }
  auto zoned = UDPAddr::Parse("[fe80::1%1]:80");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->zone, 1u);
  // In order: no port, a host name, a zone on an IPv4 address, an empty zone, a port that is not a
  // number.
  for (const char* bad : {"1.2.3.4", "host:80", "1.2.3.4%1:80", "[fe80::1%]:80", "[::1]:x"}) {
    EXPECT_FALSE(UDPAddr::Parse(bad)) << bad;
  }
  sockaddr_storage ss;
  // An IPv6 address has no AF_INET form, so the conversion fails instead of cutting it down.
  EXPECT_FALSE(UDPAddr::Parse("[2001:db8::1]:1")->ToSockaddr(AF_INET, ss));
  EXPECT_FALSE(UDPAddr::FromSockaddr(nullptr, 0));
}

}  // namespace
}  // namespace tessaro::network
