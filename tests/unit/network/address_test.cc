/*
 * Checks the text-based address helpers: which range an address belongs to, its IPv6 /64 prefix,
 * its canonical spelling and how it joins with a port. The class functions take raw text and
 * answer false for text they cannot parse, so the table feeds them malformed input along with real
 * addresses. The remaining tests deal with parsed results, which are asserted before they are
 * dereferenced where a value is read.
 */
#include "network/address.h"

#include <gtest/gtest.h>

namespace tessaro::network {
namespace {

// The rows fill these fields by position, so a new column has to be added here, in each row and in
// the loop below. The first two columns come from one function called with its loopback flag off
// and on.
struct ClassCase {
  const char* text;
  bool privateLAN, privateWithLoopback, cgnat, linkLocal, tun, nonPublic, globalV6;
};

// Each row is one address and every class it does or does not belong to.
TEST(AddressClasses, Table) {
  // Ranges are probed on both sides of their edges: 172.16 to 172.31 is private while 172.15 and
  // 172.32 are not, and 100.64 to 100.127 is cgnat while 100.63 and 100.128 are not. Global IPv6
  // runs from 2000 to 3fff in the first group. A mapped address is judged by its IPv4 part.
  // Blanks, ports, brackets and leading zeros make the text invalid.
  const ClassCase cases[] = {
      // text                     priv  +lo   cgnat ll    tun   nonpub gv6
      {"10.0.0.1", true, true, false, false, false, true, false},
      {"10.255.255.255", true, true, false, false, false, true, false},
      {"172.16.0.1", true, true, false, false, false, true, false},
      {"172.31.255.255", true, true, false, false, false, true, false},
      {"172.32.0.1", false, false, false, false, false, false, false},
      {"172.15.255.255", false, false, false, false, false, false, false},
      {"192.168.1.2", true, true, false, false, false, true, false},
      {"::ffff:192.168.1.2", true, true, false, false, false, true, false},
      {"192.169.0.1", false, false, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, true, false},
      {"127.255.0.9", false, true, false, false, false, true, false},
      {"100.64.0.0", false, false, true, false, false, true, false},
      {"100.127.255.255", false, false, true, false, false, true, false},
      {"100.128.0.1", false, false, false, false, false, false, false},
      {"100.63.255.255", false, false, false, false, false, false, false},
      {"169.254.3.4", false, false, false, true, false, true, false},
      {"198.18.0.1", false, false, false, false, true, false, false},
      {"198.19.255.255", false, false, false, false, true, false, false},
      {"198.20.0.1", false, false, false, false, false, false, false},
      {"198.17.255.255", false, false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false, false, true},
      {"2400:3200::1", false, false, false, false, false, false, true},
      {"3fff:ffff::1", false, false, false, false, false, false, true},
      {"4000::1", false, false, false, false, false, false, false},
      {"1fff::1", false, false, false, false, false, false, false},
      {"fe80::1", false, false, false, false, false, false, false},
      {"fe80::1%12", false, false, false, false, false, false, false},
      {"2001:db8::1%eth0", false, false, false, false, false, false, false},
      {"fd00::1", false, false, false, false, false, false, false},
      {"::1", false, false, false, false, false, false, false},
      {"::ffff:8.8.8.8", false, false, false, false, false, false, false},
      {"", false, false, false, false, false, false, false},
      {"garbage", false, false, false, false, false, false, false},
      {"192.168.1", false, false, false, false, false, false, false},
      {"192.168.01.1", false, false, false, false, false, false, false},
      {" 192.168.1.1", false, false, false, false, false, false, false},
      {"192.168.1.1:80", false, false, false, false, false, false, false},
      {"[2001:db8::1]", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Adds the address to failure messages, which would otherwise name only the column.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPrivateLANIPv4(c.text, false), c.privateLAN);
    EXPECT_EQ(IsPrivateLANIPv4(c.text, true), c.privateWithLoopback);
    EXPECT_EQ(IsCGNATIPv4(c.text), c.cgnat);
    EXPECT_EQ(IsLinkLocalIPv4(c.text), c.linkLocal);
    EXPECT_EQ(IsTUNProxyIPv4(c.text), c.tun);
    // False does not mean public: malformed text, IPv6 and the tun range 198.18 to 198.19 also
    // give false.
    EXPECT_EQ(IsNonPublicIPv4(c.text), c.nonPublic);
    EXPECT_EQ(IsGlobalUnicastIPv6(c.text), c.globalV6);
  }
}

TEST(AddressClasses, Prefix64NeedsPlainIPv6WithoutZone) {
  auto p = IPv6Prefix64("2001:db8:1:2::99");
  ASSERT_TRUE(p);
  // The first four groups, 2001, 0db8, 0001 and 0002, become eight bytes with the high byte first.
  // The host part ending in 99 is dropped.
  EXPECT_EQ(*p, (std::array<uint8_t, 8>{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2}));
  // The /64 test has no 2000::/3 condition: unique-local and link-local work.
  EXPECT_TRUE(IPv6Prefix64("fd12::1"));
  EXPECT_TRUE(IPv6Prefix64("fe80::1"));
  // A zone is refused even where the same address without it has a prefix.
  EXPECT_FALSE(IPv6Prefix64("fe80::1%eth0"));
  // A mapped address counts as IPv4, so it has no /64.
  EXPECT_FALSE(IPv6Prefix64("::ffff:10.0.0.1"));
  EXPECT_FALSE(IPv6Prefix64("10.0.0.1"));
  EXPECT_FALSE(IPv6Prefix64("nope"));
}

TEST(IPText, RoundTripsInCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"10.0.0.7", "10.0.0.7"},
  };
  for (const auto& [in, want] : cases) {
    auto ip = ParseIP(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(ip->String(), want) << in;
  }
}

// The brackets are removed on splitting and put back on joining. An empty host and port 0 are both
// valid, as ":0" shows.
TEST(HostPortText, SplitsAndJoins) {
  auto hp = SplitHostPort("[2001:db8::1]:49295");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "2001:db8::1");
  EXPECT_EQ(hp->port, 49295);
  hp = SplitHostPort(":0");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "");
  EXPECT_EQ(hp->port, 0);
  hp = SplitHostPort("192.168.1.2:1900");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "192.168.1.2");
  // A port is required and must be plain digits up to 65535. IPv6 without brackets is refused
  // because its last group could be taken for the port.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:x", "2001:db8::1:80", "[::1]",
                          "[::1]80", "[::1", "1.2.3.4:-1", "1.2.3.4:123456"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  // The colons in the host call for brackets; IPv4 and empty hosts go without.
  EXPECT_EQ(JoinHostPort("2001:db8::1", 80), "[2001:db8::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 0), "10.0.0.1:0");
  EXPECT_EQ(JoinHostPort("", 5), ":5");
}

}  // namespace
}  // namespace tessaro::network
