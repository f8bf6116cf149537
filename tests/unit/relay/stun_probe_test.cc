// The STUN probe through its own interface: a socket of its own, whose
// datagrams the test hands in as the relay's read loop does.
#include "relay/controlplane/stun_probe.h"

#include <gtest/gtest.h>

#include "fake_stun.h"
#include "stun_pump.h"

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;
using testing::AnswerPump;
using testing::FakeSTUN;

TEST(StunProbeTest, AnswersOfTheProbeDecideTheMappingOthersAreIgnored) {
  auto sock = listenUDP4("127.0.0.1:0");
  ASSERT_TRUE(sock.has_value());
  auto ctx = base::Context::Background();
  StunProbe probe({});

  // Nothing asked: nothing to wait for, and a stray answer changes nothing.
  EXPECT_FALSE(probe.Probe(ctx, *sock, 100ms).has_value());
  probe.Deliver(base::Bytes(32, 0), *UDPAddr::FromHostPort("127.0.0.1", 3478));

  AnswerPump pump(probe, *sock);
  {
    // Two ports: symmetric, and the port of the answer that came first.
    FakeSTUN b("203.0.113.5", 40002), a("203.0.113.5", 40001, &b);
    probe.SetServers({a.addr(), b.addr()});
    auto r = probe.Probe(ctx, *sock, 2s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ip, "203.0.113.5");
    EXPECT_EQ(r->port, 40002);
    EXPECT_TRUE(r->symmetric);
  }
  {
    // An answer for another transaction does not count; the one that does
    // stands once the time is up.
    FakeSTUN a("203.0.113.7", 41000), bad("198.51.100.1", 1, nullptr, true);
    probe.SetServers({a.addr(), bad.addr()});
    auto r = probe.Probe(ctx, *sock, 300ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ip, "203.0.113.7");
    EXPECT_EQ(r->port, 41000);
    EXPECT_FALSE(r->symmetric);
  }
  {
    // Names go through the lookup given.
    FakeSTUN a("203.0.113.9", 42000);
    probe.SetLookup([](const base::ContextPtr&, const std::string& host) {
      return host == "stun.test" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    });
    probe.SetServers({{"stun.test", a.addr().port}, {"unknown.test", 3478}});
    auto r = probe.Probe(ctx, *sock, 2s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->port, 42000);
  }
}

}  // namespace
}  // namespace tessaro::relay
