/*
 * Checks how LAN and global IPv6 addresses are chosen from a host's interfaces, using made-up
 * snapshots so that results do not depend on the machine. The tests climb in layers: name rules
 * first, then the skip and forced-name rules built on them, then the selections over whole
 * interface lists. Last come the queries, which obtain the list and the outbound addresses through
 * a replaceable host view. The bind-interface test is the exception, as it changes process-wide
 * state and an environment variable.
 */
#include "network/interfaces.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tessaro::network {
namespace {

// The default for test interfaces; passing 0 instead makes one that is down.
constexpr uint32_t kUp = kIfaceUp;

// Sets the mask bit by bit from the top: prefix 12 fills the first byte and four bits of the
// second, giving 255.240.0.0. The prefix must not exceed 32, the size of the mask, and the text
// must parse because the result is dereferenced unchecked.
ifaceAddr v4(const char* text, int prefix = 24) {
  std::vector<uint8_t> m(4, 0);
  for (int i = 0; i < prefix; i++) m[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
  return {*ParseIP(text), m};
}
// The mask is all ones, a /128. The /64 grouping expected in the tables below therefore has to
// come from the address itself, not from this mask.
ifaceAddr v6(const char* text) { return {*ParseIP(text), std::vector<uint8_t>(16, 0xff)}; }

// `v6flags` is keyed by the address text; an address without an entry counts as an ordinary one.
ifaceSnapshot iface(std::string name, std::vector<ifaceAddr> ips, uint32_t flags = kUp,
                    std::map<std::string, uint32_t> v6flags = {}) {
  return ifaceSnapshot{std::move(name), flags, std::move(ips), std::move(v6flags)};
}

TEST(InterfaceNames, VPNAndTunnelNames) {
  // "wg" counts only when digits and nothing else follow, so "wg", "wgx" and "wg0x" are not
  // tunnels. " WG7 " shows that blanks and case are ignored. A blank name counts as a tunnel,
  // which keeps nameless interfaces out of the selection.
  const std::pair<const char*, bool> cases[] = {
      {"wg0", true},       {"wg12", true},       {"wg", false},
      {"wgx", false},      {"wg0x", false},      {"", true},
      {"   ", true},       {"tailscale0", true}, {"Clash Verge", true},
      {"utun3", true},     {"tun0", true},       {"tap-win", true},
      {"Meta", true},      {"sing-box", true},   {"Teredo Tunneling", true},
      {"eth0", false},     {"enp3s0", false},    {"wlan0", false},
      {"Ethernet", false}, {" WG7 ", true},      {"br-lan", false},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(isVPNOrTunnelInterfaceName(name), want) << '"' << name << '"';
}

TEST(InterfaceNames, VirtualBridgeAndHypervisorNames) {
  // A "br-" name needs at least six hex digits and nothing else: "br-0a1b2c" passes, while
  // "br-0a1b2" is one digit short and "br-0a1b2g" has a letter outside the range. This keeps a
  // router's "br-lan" usable.
  const std::pair<const char*, bool> cases[] = {
      {"br-0a1b2c", true},
      {"br-0a1b2", false},
      {"br-lan", false},
      {"BR-0A1B2C3D", true},
      {"br-0a1b2g", false},
      {"docker0", true},
      {"veth12ab", true},
      {"virbr0", true},
      {"vEthernet (External)", true},
      {"VMware Network Adapter VMnet8", true},
      {"cni0", true},
      {"flannel.1", true},
      {"eth0", false},
      {"", true},
      {"enp0s31f6", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(isVirtualBridgeOrHypervisorInterfaceName(name), want) << '"' << name << '"';
  }
}

TEST(InterfaceSkip, HypervisorSwitchStaysOnlyWithTheOutboundAddress) {
  auto sw = iface("vEthernet (External)", {v4("192.168.1.20")});
  EXPECT_FALSE(shouldSkipInterface(sw, "192.168.1.20", ""));
  EXPECT_TRUE(shouldSkipInterface(sw, "192.168.1.99", ""));
  // With no outbound address known there is nothing to justify an exemption, so the name rule
  // applies.
  EXPECT_TRUE(shouldSkipInterface(sw, "", ""));
  // The exemption needs a usable outbound address; CGNAT, TUN, link-local and
  // loopback ones do not count.
  for (const char* addr : {"100.64.0.5", "198.18.0.1", "169.254.1.1", "127.0.0.1"}) {
    // The interface carries the very address given as outbound, so only the address's range can
    // cause the skip.
    auto s = iface("docker0", {v4(addr)});
    EXPECT_TRUE(shouldSkipInterface(s, addr, "")) << addr;
  }
  auto sw6 = iface("virbr0", {v6("2001:db8::5")});
  EXPECT_FALSE(shouldSkipInterface(sw6, "", "2001:db8::5"));
  // A unique-local address does not earn the exemption, although a global one on the same
  // interface name does.
  EXPECT_TRUE(shouldSkipInterface(iface("virbr0", {v6("fd00::5")}), "", "fd00::5"));
  // VPN names are skipped even when they carry the outbound address.
  EXPECT_TRUE(shouldSkipInterface(iface("wg0", {v4("10.8.0.2")}), "10.8.0.2", ""));
  // An ordinary name does not help an interface that is down, nor, on the next line, a loopback
  // one.
  EXPECT_TRUE(shouldSkipInterface(iface("eth0", {v4("10.0.0.2")}, 0), "", ""));
  EXPECT_TRUE(shouldSkipInterface(iface("lo", {v4("127.0.0.1", 8)}, kUp | kIfaceLoopback), "", ""));
  // A blank name is treated like a VPN name, so even the outbound address cannot save it.
  EXPECT_TRUE(shouldSkipInterface(iface("", {v4("10.0.0.2")}), "10.0.0.2", ""));
}

TEST(InterfaceForced, ExactNameFirstThenCaseInsensitive) {
  // The other spelling is listed first on purpose: a single pass ignoring case would return
  // "ETHERNET" for a request that has an exact match.
  std::vector<ifaceSnapshot> ifs = {iface("ETHERNET", {v4("10.0.0.1")}), iface("Ethernet", {v4("10.0.0.2")}),
                                    iface("ethernet", {v4("10.0.0.3")}, 0)};
  auto f = findForcedInterface(ifs, " Ethernet ");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "Ethernet");
  // An exact match that is down is passed over, and the search ignoring case then takes the first
  // usable entry in list order.
  f = findForcedInterface(ifs, "ethernet");  // the exact match is down
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "ETHERNET");
  EXPECT_FALSE(findForcedInterface(ifs, "eth1"));
  // Forcing a name lifts the name rules but does not make a loopback interface eligible.
  EXPECT_FALSE(findForcedInterface({iface("lo", {v4("127.0.0.1", 8)}, kUp | kIfaceLoopback)}, "lo"));
}

TEST(ActiveLAN, SelectionTable) {
  struct Case {
    const char* what;
    std::vector<ifaceSnapshot> ifs;
    std::string forced, outV4, outV6;
    std::optional<LANInfo> want;
  };
  const std::vector<Case> cases = {
      {"outbound address wins even when listed second",
       {iface("eth0", {v4("192.168.1.5"), v4("192.168.1.20")})},
       "",
       "192.168.1.20",
       "",
       LANInfo{"eth0", "192.168.1.20", "255.255.255.0", "192.168.1"}},
      {"without an outbound match the first address of the first name wins",
       {iface("wlan0", {v4("10.1.2.3", 16)}), iface("eth1", {v4("172.20.0.9", 12), v4("192.168.9.9")})},
       "",
       "203.0.113.9",
       "",
       LANInfo{"eth1", "172.20.0.9", "255.240.0.0", "172.20.0"}},
      {"link-local, TUN, CGNAT, public and IPv6 addresses never qualify",
       {iface("eth0", {v6("2001:db8::1"), v4("169.254.1.1"), v4("198.18.0.1"), v4("100.64.0.1"),
                       v4("8.8.8.8"), v4("192.168.3.3")})},
       "",
       "",
       "",
       LANInfo{"eth0", "192.168.3.3", "255.255.255.0", "192.168.3"}},
      {"nothing qualifies", {iface("eth0", {v4("8.8.8.8")})}, "", "8.8.8.8", "", std::nullopt},
      {"hypervisor switch with the outbound address is a candidate",
       {iface("vEthernet (External)", {v4("192.168.1.20")}), iface("eth9", {v4("10.0.0.2")})},
       "",
       "192.168.1.20",
       "",
       LANInfo{"vEthernet (External)", "192.168.1.20", "255.255.255.0", "192.168.1"}},
      {"hypervisor switch without it is skipped",
       {iface("vEthernet (External)", {v4("192.168.1.20")}), iface("eth9", {v4("10.0.0.2")})},
       "",
       "10.0.0.3",
       "",
       LANInfo{"eth9", "10.0.0.2", "255.255.255.0", "10.0.0"}},
      {"forced name matched ignoring case",
       {iface("Ethernet", {v4("192.168.50.2")}), iface("aaa", {v4("192.168.60.2")})},
       "ethernet",
       "192.168.60.2",
       "",
       LANInfo{"Ethernet", "192.168.50.2", "255.255.255.0", "192.168.50"}},
      {"forced name applies no name rule",
       {iface("docker0", {v4("172.17.0.1", 16)}), iface("eth0", {v4("192.168.1.2")})},
       "docker0",
       "",
       "",
       LANInfo{"docker0", "172.17.0.1", "255.255.0.0", "172.17.0"}},
      {"forced name without a match gives nothing",
       {iface("eth0", {v4("192.168.1.2")})},
       "eth7",
       "192.168.1.2",
       "",
       std::nullopt},
      {"IPv4-mapped mask form still prints dotted",
       {iface("eth0", {ifaceAddr{*ParseIP("192.168.4.4"),
                                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 252, 0}}})},
       "",
       "",
       "",
       LANInfo{"eth0", "192.168.4.4", "255.255.252.0", "192.168.4"}},
      {"a mask without IPv4 form reads as /24",
       {iface("eth0", {ifaceAddr{*ParseIP("192.168.4.4"), std::vector<uint8_t>(16, 0xff)}})},
       "",
       "",
       "",
       LANInfo{"eth0", "192.168.4.4", "255.255.255.0", "192.168.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = selectActiveLANIPv4(c.ifs, c.forced, c.outV4, c.outV6);
    // ASSERT guards the dereference below, but it also leaves the test, so cases after a failing
    // one do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want) << got->Interface << " " << got->IP << " " << got->Netmask;
    }
  }
}

TEST(GlobalIPv6, SelectionTable) {
  // A `limit` of 0 selects the default of six, not an empty or unlimited list.
  struct Case {
    const char* what;
    std::vector<ifaceSnapshot> ifs;
    std::string forced, outV6;
    int limit;
    std::vector<std::string> want;
  };
  // In the first case the outbound address shares its first 64 bits with ::1 and ::aaaa, so
  // 2001:db8:9:9::1 is dropped and the rest follow in ascending order after ::5. When no address
  // shares them, the rule is waived rather than leaving nothing. Temporary addresses sort behind
  // stable ones, so ::8 precedes ::1. An address found on two interfaces is temporary only if both
  // say so: ::1 is stable on eth1 and keeps its place before ::22.
  const std::vector<Case> cases = {
      {"only the outbound /64 survives, outbound address first",
       {iface("eth0", {v6("2001:db8:1:2::aaaa"), v6("2001:db8:1:2::1"), v6("2001:db8:9:9::1"),
                       v6("2001:db8:1:2::5")})},
       "",
       "2001:db8:1:2::5",
       0,
       {"2001:db8:1:2::5", "2001:db8:1:2::1", "2001:db8:1:2::aaaa"}},
      {"no address in the outbound /64 keeps the whole set",
       {iface("eth0", {v6("2001:db8:9:9::1"), v6("2001:db8:8:8::1")})},
       "",
       "2001:db8:1:2::5",
       0,
       {"2001:db8:8:8::1", "2001:db8:9:9::1"}},
      {"unusable flags exclude; temporary ones come last",
       {iface("eth0",
              {v6("2001:db8::1"), v6("2001:db8::2"), v6("2001:db8::3"), v6("2001:db8::4"), v6("2001:db8::5"),
               v6("2001:db8::6"), v6("2001:db8::7"), v6("2001:db8::8")},
              kUp,
              {{"2001:db8::1", kIn6Temporary},
               {"2001:db8::2", kIn6Tentative},
               {"2001:db8::3", kIn6Deprecated},
               {"2001:db8::4", kIn6Duplicated},
               {"2001:db8::5", kIn6NoPrefix},
               {"2001:db8::6", kIn6Anycast},
               {"2001:db8::7", kIn6Detached}})},
       "",
       "",
       0,
       {"2001:db8::8", "2001:db8::1"}},
      {"temporary only when temporary on every carrier",
       {iface("eth0", {v6("2001:db8::1")}, kUp, {{"2001:db8::1", kIn6Temporary}}),
        iface("eth1", {v6("2001:db8::1"), v6("2001:db8::22")})},
       "",
       "",
       0,
       {"2001:db8::1", "2001:db8::22"}},
      {"link-local, unique-local, mapped and IPv4 never qualify",
       {iface("eth0", {v6("fe80::1"), v6("fd00::1"), v4("192.168.1.1"), v6("2001:db8::9")})},
       "",
       "",
       0,
       {"2001:db8::9"}},
      {"limit 0 means six",
       {iface("eth0", {v6("2001:db8::1"), v6("2001:db8::2"), v6("2001:db8::3"), v6("2001:db8::4"),
                       v6("2001:db8::5"), v6("2001:db8::6"), v6("2001:db8::7")})},
       "",
       "",
       0,
       {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4", "2001:db8::5", "2001:db8::6"}},
      {"explicit limit", {iface("eth0", {v6("2001:db8::1"), v6("2001:db8::2")})}, "", "", 1, {"2001:db8::1"}},
      {"forced name that matches nothing gives nothing",
       {iface("eth0", {v6("2001:db8::1")})},
       "eth5",
       "",
       0,
       {}},
      {"VPN interfaces are not candidates",
       {iface("wg0", {v6("2001:db8:f::1")}), iface("eth0", {v6("2001:db8::1")})},
       "",
       "",
       0,
       {"2001:db8::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty argument is the outbound IPv4 address, which none of these cases needs.
    EXPECT_EQ(selectGlobalIPv6Addresses(c.ifs, c.forced, "", c.outV6, c.limit), c.want);
  }
}

TEST(GlobalIPv6, InterfaceMapFirstCandidateKeepsSharedAddress) {
  // eth1 is listed first, yet the shared 2001:db8::1 must go to eth0, because candidates are taken
  // by name. 2001:db8::3 is left out as tentative, and tun0 is skipped for its name.
  std::vector<ifaceSnapshot> ifs = {
      iface("eth1", {v6("2001:db8::1"), v6("2001:db8:1::5")}),
      iface("eth0", {v6("2001:db8::1"), v6("2001:db8::2"), v6("2001:db8::3")}, kUp,
            {{"2001:db8::3", kIn6Tentative}, {"2001:db8::2", kIn6Temporary}}),
      iface("tun0", {v6("2001:db8::77")}),
  };
  std::map<std::string, std::string> want = {
      {"2001:db8::1", "eth0"}, {"2001:db8::2", "eth0"}, {"2001:db8:1::5", "eth1"}};
  // No /64 rule, no limit, temporary addresses included.
  EXPECT_EQ(selectGlobalIPv6InterfaceMap(ifs, "", "", "2001:db8:1::5"), want);
  // Forcing eth1 removes eth0 from the candidates, so the shared address now belongs to eth1.
  EXPECT_EQ(selectGlobalIPv6InterfaceMap(ifs, "eth1", "", ""),
            (std::map<std::string, std::string>{{"2001:db8::1", "eth1"}, {"2001:db8:1::5", "eth1"}}));
}

// Stands in for the host and counts how often each source is asked. The counters only grow, so a
// fresh instance is needed wherever exact counts are checked.
struct CountingHost {
  int collects = 0, v4Probes = 0, v6Probes = 0;
  std::vector<ifaceSnapshot> ifs;
  bool fail = false;
  // The callbacks hold a pointer to this object, so it must outlive the view it returns and must
  // not be moved while the view is in use.
  hostView view() {
    return hostView{[this]() -> base::Result<std::vector<ifaceSnapshot>> {
                      collects++;
                      // The attempt is counted before it fails, so a failed read still shows up in
                      // `collects`.
                      if (fail) return base::Err("no interfaces");
                      return ifs;
                    },
                    [this] {
                      v4Probes++;
                      return std::string("192.168.1.2");
                    },
                    [this] {
                      v6Probes++;
                      return std::string("2001:db8::2");
                    }};
  }
};

// Each query reads the interfaces exactly once and runs only the probes its
// rules need.
TEST(Queries, OneEnumerationAndOnlyTheNeededProbes) {
  struct Case {
    const char* what;
    std::string forced;
    std::function<void(const hostView&, const std::string&)> run;
    int v4, v6;
  };
  // Unforced queries need both probes, because the skip rule compares interfaces with the outbound
  // address of either family. A forced name bypasses that rule, leaving only the probe the
  // selection itself uses: IPv4 to prefer an address on the LAN, IPv6 for the /64 rule and the
  // order. The forced map has no such preference and needs neither, and TUN detection looks at
  // addresses alone.
  const std::vector<Case> cases = {
      {"lan unforced", "", [](const hostView& h, const std::string& f) { (void)activeLANIPv4With(h, f); }, 1,
       1},
      {"lan forced", "eth0", [](const hostView& h, const std::string& f) { (void)activeLANIPv4With(h, f); },
       1, 0},
      {"v6 unforced", "",
       [](const hostView& h, const std::string& f) { (void)globalIPv6AddressesWith(h, f, 6); }, 1, 1},
      {"v6 forced", "eth0",
       [](const hostView& h, const std::string& f) { (void)globalIPv6AddressesWith(h, f, 6); }, 0, 1},
      {"map unforced", "",
       [](const hostView& h, const std::string& f) { (void)globalIPv6InterfaceMapWith(h, f); }, 1, 1},
      {"map forced", "eth0",
       [](const hostView& h, const std::string& f) { (void)globalIPv6InterfaceMapWith(h, f); }, 0, 0},
      {"tun", "", [](const hostView& h, const std::string&) { (void)isTUNProxyActiveWith(h); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingHost host;
    host.ifs = {iface("eth0", {v4("192.168.1.2"), v6("2001:db8::2")})};
    // The answers are discarded; only the number of calls matters here.
    c.run(host.view(), c.forced);
    EXPECT_EQ(host.collects, 1);
    EXPECT_EQ(host.v4Probes, c.v4);
    EXPECT_EQ(host.v6Probes, c.v6);
  }
}

// A failed read is not reported as an error but becomes each query's "nothing". For the map that
// is an absent result, not an empty map.
TEST(Queries, UnreadableInterfaceListGivesNothing) {
  CountingHost host;
  host.fail = true;
  EXPECT_FALSE(activeLANIPv4With(host.view(), ""));
  EXPECT_TRUE(globalIPv6AddressesWith(host.view(), "", 6).empty());
  EXPECT_FALSE(globalIPv6InterfaceMapWith(host.view(), ""));
  EXPECT_FALSE(isTUNProxyActiveWith(host.view()));
}

TEST(Queries, TUNProxyDetectionIgnoresNameRulesButNeedsUp) {
  CountingHost host;
  host.ifs = {iface("Clash", {v4("198.18.0.1", 16)})};
  EXPECT_TRUE(isTUNProxyActiveWith(host.view()));
  host.ifs = {iface("Clash", {v4("198.18.0.1", 16)}, 0), iface("eth0", {v4("198.20.0.1")})};
  EXPECT_FALSE(isTUNProxyActiveWith(host.view()));
}

TEST(BindInterface, StoredNameOverEnvironment) {
  // The stored name belongs to the whole process, so it is cleared first in case another test has
  // left one behind.
  SetBindInterface("");
  setenv("TESSARO_BIND_INTERFACE", "  env0 ", 1);
  EXPECT_EQ(ConfiguredBindInterface(), "env0");
  SetBindInterface("\teth3 ");
  EXPECT_EQ(ConfiguredBindInterface(), "eth3");
  // A blank name counts as none, so the environment variable applies again.
  SetBindInterface("  ");
  EXPECT_EQ(ConfiguredBindInterface(), "env0");
  // With the stored name blank and the variable gone, later tests find no binding configured.
  unsetenv("TESSARO_BIND_INTERFACE");
  EXPECT_EQ(ConfiguredBindInterface(), "");
}

}  // namespace
}  // namespace tessaro::network
