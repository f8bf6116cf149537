#include "network/router_facts.h"

#include <gtest/gtest.h>

namespace tessaro::network {
namespace {

TEST(RouterFacts, OnlyUnicastOutsideAddressesArePublished) {
  struct Case {
    const char* in;
    const char* want;  // "" when refused
  } cases[] = {
      {"11.0.0.7", "11.0.0.7"},
      {" 203.0.113.9 ", "203.0.113.9"},
      {"::ffff:11.0.0.7", "11.0.0.7"},
      // Another NAT beyond the router: kept, the relay calls it double NAT.
      {"192.168.1.1", "192.168.1.1"},
      {"100.64.0.1", "100.64.0.1"},
      {"127.0.0.1", ""},
      {"0.0.0.0", ""},
      {"0.1.2.3", ""},
      {"255.255.255.255", ""},
      {"224.0.0.1", ""},
      {"239.255.255.250", ""},
      {"240.0.0.1", ""},
      {"::", ""},
      {"::ffff:0.0.0.0", ""},
      {"2001:db8::1", ""},
      {"11.0.0", ""},
      {"", ""},
      {"11.0.0.7\r\nX: y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UsableExternalIPv4(c.in).value_or(""), c.want) << c.in;
}

TEST(RouterFacts, GrantedLeasesNeverExceedWhatWasAsked) {
  struct Case {
    uint64_t granted;
    int asked;
    int want;
  } cases[] = {
      {3600, 3600, 3600},        {120, 3600, 120}, {7200, 3600, 3600}, {0x80000000u, 3600, 3600},
      {0xFFFFFFFFu, 3600, 3600}, {0, 3600, 0},     {60, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ClampLeaseSeconds(c.granted, c.asked), c.want) << c.granted;
}

TEST(RouterFacts, ScopeTakesOnlyTheGatewaysAndURLsOnTheLAN) {
  LANInfo lan{"eth0", "192.168.1.20", "255.255.255.0", "192.168.1"};
  RouterScope s = RouterScopeFor(lan, {"192.168.1.1"}, {"2001:db8:1:2::20"});
  struct Case {
    const char* from;
    bool want;
  } sources[] = {
      {"192.168.1.1", true}, {"192.168.1.254", false}, {"192.168.1.77", false}, {"10.0.0.1", false}};
  for (const auto& c : sources) EXPECT_EQ(s.AcceptsAnswerFrom(*ParseIP(c.from)), c.want) << c.from;

  struct URLCase {
    const char* url;
    bool want;
  } urls[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", true},
      {"http://192.168.1.77/ctl", true},  // another LAN device may serve the description
      {"http://203.0.113.5/ctl/IPConn", false},
      {"http://192.168.2.1/ctl", false},
      {"http://127.0.0.1:5000/ctl", false},
      {"http://192.168.1.0/ctl", false},
      {"http://192.168.1.255/ctl", false},
      {"http://router.lan/ctl", false},
      {"http://[fe80::1%25eth0]:5000/d.xml", true},
      {"http://[fd00::1]/d.xml", true},
      {"http://[2001:db8:1:2::1]:5000/d.xml", true},
      {"http://[2001:db8:9::1]/d.xml", false},
      {"not a url", false},
  };
  for (const auto& c : urls) EXPECT_EQ(s.AcceptsURL(c.url), c.want) << c.url;

  // Without a route to read, the addresses routers take stand in.
  RouterScope guessed = RouterScopeFor({"eth0", "10.1.0.9", "255.255.0.0", "10.1.0"}, {}, {});
  EXPECT_TRUE(guessed.AcceptsAnswerFrom(*ParseIP("10.1.0.1")));
  EXPECT_TRUE(guessed.AcceptsAnswerFrom(*ParseIP("10.1.255.254")));
  EXPECT_FALSE(guessed.AcceptsAnswerFrom(*ParseIP("10.1.0.2")));
  EXPECT_TRUE(guessed.AcceptsURL("http://10.1.200.3/x"));

  EXPECT_TRUE(OpenRouterScope().AcceptsURL("http://203.0.113.5/ctl"));
  EXPECT_TRUE(OpenRouterScope().AcceptsAnswerFrom(*ParseIP("203.0.113.5")));
}

}  // namespace
}  // namespace tessaro::network
