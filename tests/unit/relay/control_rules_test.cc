// The control plane's pure rules: knock ages, punch plans and their
// cancellation, publish signatures, the merge of scan results, endpoint
// resolution and the redaction of exported logs.
#include <gtest/gtest.h>

#include "relay/control_plane.h"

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

TEST(Redaction, PairingLinksCredentialsAndTheDefaultServer) {
  struct {
    std::string in, out;
  } cases[] = {
      {"link bellwyn://relay?d=AbC_-09xyz end", "link bellwyn://relay?d=<REDACTED> end"},
      {"bellwyn://relay?d=", "bellwyn://relay?d="},
      {"proxy http://alice:s3cret@10.0.0.1:8080/x", "proxy http://<REDACTED>@10.0.0.1:8080/x"},
      {"https://u@h https://nouser/p@x", "https://<REDACTED>@h https://nouser/p@x"},
      // User information in any scheme and letter case, to the last "@".
      {"HTTP://u:p@h", "HTTP://<REDACTED>@h"},
      {"HTTPS://user:pass@proxy.lan:3128", "HTTPS://<REDACTED>@proxy.lan:3128"},
      {"socks5://bob:hunter2@10.0.0.2:1080 up", "socks5://<REDACTED>@10.0.0.2:1080 up"},
      {"SOCKS5H://u:p@h, ftp://a:b@c/d", "SOCKS5H://<REDACTED>@h, ftp://<REDACTED>@c/d"},
      {"http://u:p@ss@host:8080/x", "http://<REDACTED>@host:8080/x"},
      {"http://u:pa/ss@host/x", "http://<REDACTED>@host/x"},
      {"http://u:p?a#b@host", "http://<REDACTED>@host"},
      {"http://u:p/a@b@host/p (next)", "http://<REDACTED>@host/p (next)"},
      {"proxy=http://u:p@h;next", "proxy=http://<REDACTED>@h;next"},
      {"http://[::1]:8080/a@b http://host:8080/p@x", "http://[::1]:8080/a@b http://host:8080/p@x"},
      {"://u:p@h and 1://x@y", "://u:p@h and 1://x@y"},  // no scheme, no URL
      // Tokens in URLs and credential headers.
      {"console http://127.0.0.1:4711/?token=8f3a9c end",
       "console http://127.0.0.1:4711/?token=<REDACTED> end"},
      {"GET /api/state?x=1&Token=abc&y=2 and ?access_token=q#f",
       "GET /api/state?x=1&Token=<REDACTED>&y=2 and ?access_token=<REDACTED>#f"},
      {"\"http://h/?token=abc\"", "\"http://h/?token=<REDACTED>\""},
      {"mytoken=abc ?token=", "mytoken=abc ?token="},
      {"Authorization: Bearer eyJabc.def\nnext", "Authorization: Bearer <REDACTED>\nnext"},
      {"authorization:Basic dTpw", "authorization:Basic <REDACTED>"},
      {"Proxy-Authorization: secretvalue", "Proxy-Authorization: <REDACTED>"},
      {"X-Relay-Token: 8f3a9c\r\nHost: h", "X-Relay-Token: <REDACTED>\r\nHost: h"},
      {"Authorization: Bearer ", "Authorization: <REDACTED>"},
      {"time 10:35:12 Authorization:", "time 10:35:12 Authorization:"},
      {"(https://NTFY.sh/tx1-abc) and ntfy.sh, x.ntfy.sh:443/a]b",
       "(<signal-relay>) and <signal-relay>, "
       "<signal-relay>]b"},
      {"push.ntfy.sh:", "<signal-relay>:"},
      {"ntfy.shop", "<signal-relay>op"},
      {"xhttps://ntfy.sh/t", "x<signal-relay>"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSensitiveText(c.in, {}), c.out) << c.in;
}

TEST(Redaction, ConfiguredServersLoseEveryAddressForm) {
  std::string log =
      "a https://Signal.Example.org:8443/base b SIGNAL.EXAMPLE.ORG:8443 c signal.example.org d "
      "http://127.0.0.1:8080 e 127.0.0.1:8080 f 127.0.0.1 g";
  std::string out =
      redactSensitiveText(log, {"https://signal.example.org:8443/base, http://127.0.0.1:8080", ""});
  EXPECT_EQ(
      out,
      "a <signal-relay> b <signal-relay> c <signal-relay> d <signal-relay> e <signal-relay> f 127.0.0.1 g");
  // Settings that do not normalise add nothing.
  EXPECT_EQ(redactSensitiveText("ftp://x.example", {"ftp://x.example"}), "ftp://x.example");
}

TEST(Redaction, LongRunsStayLinear) {
  std::string run(1 << 20, 'a');
  EXPECT_EQ(redactSensitiveText(run, {}), run);
  std::string slashes(1 << 18, '/');
  std::string text = "http://" + slashes + "https://" + std::string(1 << 18, 'b') + "ntfy.sh";
  std::string out = redactSensitiveText(text, {});
  EXPECT_TRUE(out.size() < text.size());
  EXPECT_EQ(out.substr(out.size() - 14), "<signal-relay>");
  // The rules that look past the authority, at parameter names and at header
  // names, each scan a run once.
  std::string repeated;
  for (int i = 0; i < (1 << 15); ++i) repeated += "x://u:p/&a=:-";
  EXPECT_EQ(redactSensitiveText(repeated, {}), repeated);
  std::string longName(1 << 20, 'n');
  EXPECT_EQ(redactSensitiveText(longName + "=" + longName + ":", {}), longName + "=" + longName + ":");
}

}  // namespace
}  // namespace tessaro::relay
