// The control plane's pure rules: knock ages, punch plans and their
// cancellation, publish signatures, the merge of scan results and endpoint
// resolution.
#include <gtest/gtest.h>

#include "relay/controlplane/control_plane.h"

namespace tessaro::relay {
namespace {

UDPAddr addr(const std::string& host, uint16_t port) { return *UDPAddr::FromHostPort(host, port); }

TEST(KnockAge, ClockWindows) {
  struct {
    double raw;
    std::optional<double> offset;
    bool pass;
  } cases[] = {
      {0, std::nullopt, true},
      {200, std::nullopt, true},  // raw window, the skew warning's case
      {-299.9, std::nullopt, true},
      {300, std::nullopt, false},  // the window is open at both ends
      {-300, std::nullopt, false},
      {200, 70, true},     // adjusted 130 fails, raw 200 passes
      {400, 370, true},    // adjusted 30
      {400, 250, false},   // adjusted 150, raw 400
      {-400, -290, true},  // adjusted -110
      {119.9 + 500, 500, true},
      {120 + 500, 500, false},
  };
  for (const auto& c : cases) {
    auto v = judgeKnockAge(c.raw, c.offset);
    EXPECT_EQ(v.pass, c.pass) << c.raw << " offset " << c.offset.value_or(-1);
    EXPECT_EQ(v.rawAge, c.raw);
  }
}

TEST(PunchPlan, PublicTargetsGetTTLAndNeighbourPorts) {
  UDPAddr pub = addr("203.0.113.9", 40000);
  auto r0 = planIPv4Punch(pub, 0, false);
  ASSERT_EQ(r0.size(), 1u);
  EXPECT_EQ(r0[0].ttl, 5);
  EXPECT_EQ(r0[0].to.String(), "203.0.113.9:40000");
  auto r1 = planIPv4Punch(pub, 1, false);
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].ttl, 0);
  for (int round = 2; round < kPunchRounds; ++round) {
    auto r = planIPv4Punch(pub, round, false);
    ASSERT_EQ(r.size(), 3u) << round;
    EXPECT_EQ(r[0].to.String(), "203.0.113.9:40000");
    EXPECT_EQ(r[1].to.String(), "203.0.113.9:40001");
    EXPECT_EQ(r[2].to.String(), "203.0.113.9:39999");
    for (const auto& p : r) EXPECT_EQ(p.ttl, 0);
  }
  // No neighbour past either end of the port range.
  EXPECT_EQ(planIPv4Punch(addr("203.0.113.9", 65535), 2, false).size(), 2u);
  EXPECT_EQ(planIPv4Punch(addr("203.0.113.9", 1), 2, false).size(), 2u);
}

TEST(PunchPlan, PrivateAndLoopbackTargetsGetOnePlainDatagram) {
  struct {
    std::string host;
    bool loopbackOnly;
  } cases[] = {{"192.168.1.20", false}, {"100.64.3.4", false}, {"127.0.0.1", true}, {"203.0.113.9", true}};
  for (const auto& c : cases) {
    for (int round = 0; round < kPunchRounds; ++round) {
      auto r = planIPv4Punch(addr(c.host, 5000), round, c.loopbackOnly);
      ASSERT_EQ(r.size(), 1u) << c.host << " round " << round;
      EXPECT_EQ(r[0].ttl, 0) << c.host;
    }
  }
}

TEST(PunchCancel, ExactAddressOrNeighbouringPort) {
  auto targets = [] {
    return std::map<std::string, std::set<std::string>>{
        {"k1", {"203.0.113.9:40000", "[2001:db8::5]:40000"}},
        {"k2", {"203.0.113.9:40002"}},
        {"k3", {"198.51.100.1:40000"}},
    };
  };
  {
    auto t = targets();
    cancelPunchTargets(t, addr("203.0.113.9", 40000));
    EXPECT_EQ(t["k1"], std::set<std::string>{"[2001:db8::5]:40000"});
    EXPECT_EQ(t["k2"].size(), 1u);  // an exact hit elsewhere does not widen the match here
  }
  {
    auto t = targets();
    cancelPunchTargets(t, addr("203.0.113.9", 40001));
    EXPECT_EQ(t["k1"], std::set<std::string>{"[2001:db8::5]:40000"});
    EXPECT_EQ(t.count("k2"), 0u);  // emptied sets go
    EXPECT_EQ(t["k3"].size(), 1u);
  }
  {
    auto t = targets();
    cancelPunchTargets(t, addr("2001:db8::5", 40000));
    EXPECT_EQ(t["k1"], std::set<std::string>{"203.0.113.9:40000"});
  }
  {
    auto t = targets();
    cancelPunchTargets(t, addr("2001:db8::5", 40001));  // IPv6 senders match exactly only
    EXPECT_EQ(t["k1"].size(), 2u);
  }
}

TEST(EndpointResolution, LiteralsAndRefusals) {
  auto v4 = resolveEndpointUDPAddr(" 192.168.1.5 ", 9, "lanIPv4");
  ASSERT_TRUE(v4.has_value());
  EXPECT_FALSE(v4->isIPv6);
  EXPECT_EQ(v4->addr.String(), "192.168.1.5:9");
  auto mapped = resolveEndpointUDPAddr("::ffff:192.168.1.5", 9, "ipv6");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_FALSE(mapped->isIPv6);
  EXPECT_EQ(mapped->addr.String(), "192.168.1.5:9");
  EXPECT_EQ(mapped->addr.ss.ss_family, AF_INET);
  auto v6 = resolveEndpointUDPAddr("2001:db8::1", 9, "ipv6");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->isIPv6);
  EXPECT_EQ(v6->addr.String(), "[2001:db8::1]:9");
  EXPECT_FALSE(resolveEndpointUDPAddr("", 9, "ipv6").has_value());
  EXPECT_FALSE(resolveEndpointUDPAddr("192.168.1.5", 0, "lanIPv4").has_value());
  auto local = resolveEndpointUDPAddr("localhost", 7, "lanIPv4");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->addr.String(), "127.0.0.1:7");
}

TEST(EndpointResolution, AddressEquality) {
  UDPAddr a = addr("10.0.0.1", 5);
  UDPAddr b = addr("10.0.0.1", 5);
  UDPAddr c = addr("10.0.0.1", 6);
  EXPECT_TRUE(udpAddrEqual(nullptr, nullptr));
  EXPECT_FALSE(udpAddrEqual(&a, nullptr));
  EXPECT_TRUE(udpAddrEqual(&a, &b));
  EXPECT_FALSE(udpAddrEqual(&a, &c));
}

TEST(PublishSignatures, StableSignatureHidesExternalPortsOnlyWithIPv6) {
  std::vector<profile::Endpoint> eps = {{"2001:db8::1", 49295, "ipv6"},
                                        {"203.0.113.5", 40001, "externalIPv4"},
                                        {"192.168.1.5", 49295, "lanIPv4"}};
  auto with = buildPublishSignatures(eps, true);
  EXPECT_EQ(with.sig, "[2001:db8::1]:49295,203.0.113.5:40001,192.168.1.5:49295");
  EXPECT_EQ(with.stable, "[2001:db8::1]:49295,203.0.113.5:*,192.168.1.5:49295");
  auto without = buildPublishSignatures(eps, false);
  EXPECT_EQ(without.stable, without.sig);
  EXPECT_EQ(buildPublishSignatures({}, true).sig, "");
}

discovery::ConsoleInfo host(const std::string& id, const std::string& ip, const std::string& state) {
  discovery::ConsoleInfo h;
  h.HostID = id;
  h.IP = ip;
  h.State = state;
  h.Name = id;
  return h;
}

TEST(ScanMerge, ReadyIsNotDowngradedAndResultIsSortedByAddress) {
  std::vector<discovery::ConsoleInfo> first = {host("A", "192.168.1.20", "ready"),
                                               host("B", "192.168.1.9", "standby")};
  EXPECT_EQ(mergeScannedHosts(first, {}), first);
  std::vector<discovery::ConsoleInfo> second = {host("A2", "192.168.1.20", "standby"),
                                                host("B2", "192.168.1.9", "ready"), host("C", "", "ready"),
                                                host("", "", "ready")};
  auto merged = mergeScannedHosts(first, second);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].HostID, "C");  // keyed by its ID; no address sorts first
  EXPECT_EQ(merged[1].HostID, "B2");
  EXPECT_EQ(merged[2].HostID, "A");
}

}  // namespace
}  // namespace tessaro::relay
