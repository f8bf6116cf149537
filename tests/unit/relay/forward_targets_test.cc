// Forwards refused whatever the port lists say: TCP to the console port on
// any of the machine's own addresses, UDP to any broadcast address.
#include "relay/dataplane/forward_targets.h"

#include <gtest/gtest.h>

namespace tessaro::relay {
namespace {

TEST(ForwardTargetsTest, RefusesTheOwnConsoleAndBroadcastsOnly) {
  const std::vector<hostIPv4> host = {
      {{127, 0, 0, 1}, {255, 0, 0, 0}},          {{192, 168, 1, 10}, {255, 255, 255, 0}},
      {{10, 20, 0, 5}, {255, 255, 0, 0}},        {{172, 17, 0, 1}, {255, 255, 0, 0}},
      {{192, 168, 50, 7}, {255, 255, 255, 255}},  // a /32: no broadcast
      {{192, 168, 60, 2}, {255, 255, 255, 254}},  // a /31: none either
  };
  const uint16_t console = 8080;
  struct Case {
    bool tcp;
    const char* target;
    uint16_t port;
    bool refused;
  } cases[] = {
      {true, "192.168.1.10", 8080, true},
      {true, "172.17.0.1", 8080, true},
      {true, "10.20.0.5", 8080, true},
      {true, "127.0.0.1", 8080, true},
      {true, "127.8.9.10", 8080, true},
      {true, "0.0.0.0", 8080, true},
      // Other services of the machine, and the console port of other hosts.
      {true, "192.168.1.10", 8123, false},
      {true, "127.0.0.1", 22, false},
      {true, "192.168.1.20", 8080, false},
      {true, "192.168.1.255", 443, false},
      {false, "192.168.1.10", 8080, false},
      // Broadcast: limited, each network's own from its mask.
      {false, "255.255.255.255", 9296, true},
      {false, "192.168.1.255", 9296, true},
      {false, "10.20.255.255", 9296, true},
      {false, "172.17.255.255", 9296, true},
      {false, "127.255.255.255", 9296, true},
      {false, "192.168.1.254", 9296, false},
      {false, "10.21.255.255", 9296, false},
      {false, "192.168.50.7", 9296, false},
      {false, "192.168.60.3", 9296, false},
      {false, "not an address", 9296, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forwardTargetRefused(c.tcp, c.target, c.port, console, host), c.refused)
        << (c.tcp ? "tcp " : "udp ") << c.target << ":" << c.port;
  }
  // No console: nothing of the machine is refused for it.
  EXPECT_FALSE(forwardTargetRefused(true, "192.168.1.10", 8080, 0, host));
}

TEST(ForwardTargetsTest, TheMachinesAddressesIncludeLoopback) {
  auto host = hostIPv4Addresses();
  bool loopback = false;
  for (const auto& h : host) loopback = loopback || (h.addr == std::array<uint8_t, 4>{127, 0, 0, 1});
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace tessaro::relay
