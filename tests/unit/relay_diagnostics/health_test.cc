// The health verdicts, the diagnostic card and the classifiers behind them,
// on hand-built snapshots.
#include "relay/diagnostics/health.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;

discovery::ConsoleInfo console(const std::string& ip, const std::string& state) {
  discovery::ConsoleInfo c;
  c.HostID = "ID-" + ip;
  c.Name = "PS5-" + ip;
  c.IP = ip;
  c.Kind = "ps5";
  c.State = state;
  return c;
}

// A running relay with one console, a public IPv6 address and a ready
// signaling link: the healthy baseline each case changes.
Snapshot healthy() {
  Snapshot s;
  s.IsRunning = true;
  s.Platform = "linux";
  s.SignalingStatus = "加密信令实时待命 (ntfy.example)";
  s.GlobalIPv6s = {"2408:8207::1"};
  s.LANIPv4 = "192.168.31.20";
  s.DiscoveredHosts = {console("192.168.31.30", "ready")};
  return s;
}

struct verdictCase {
  const char* name;
  std::function<void(Snapshot&)> change;
  bool firewallKnown;
  bool firewallAllowed;
  const char* tier;
  const char* code;
  const char* summary;  // checked when not empty
};

TEST(HealthVerdict, FirstApplicableVerdictWins) {
  auto noV6 = [](Snapshot& s) { s.GlobalIPv6s.clear(); };
  verdictCase cases[] = {
      {"stopped",
       [](Snapshot& s) {
         s.IsRunning = false;
         s.LastError = "x";
       },
       false, false, "blocked", "#RELAY_STOPPED", "开启后，出门用手机流量也能连回家玩 PS5"},
      {"host error", [](Snapshot& s) { s.LastError = "bind: address in use"; }, true, false, "blocked",
       "#RELAY_HOST_ERROR", "bind: address in use"},
      {"blank error is no error", [](Snapshot& s) { s.LastError = "   "; }, false, false, "great",
       "#RELAY_OK", "IPv6 直连通道 · 已找到 1 台 PS5"},
      {"signal unreachable without IPv6",
       [&](Snapshot& s) {
         noV6(s);
         s.SignalingStatus = "信令不可达";
       },
       false, false, "blocked", "#RELAY_SIGNAL_UNREACHABLE", ""},
      {"signal unreachable with IPv6", [](Snapshot& s) { s.SignalingStatus = "信令不可达"; }, false, false,
       "great", "#RELAY_OK", ""},
      {"firewall closed", [](Snapshot& s) { s.DiscoveredHosts.clear(); }, true, false, "actionNeeded",
       "#RELAY_HOST_FIREWALL", ""},
      {"firewall open, no console", [](Snapshot& s) { s.DiscoveredHosts.clear(); }, true, true,
       "actionNeeded", "#RELAY_CROSS_SUBNET_NO_PS5", ""},
      {"proxy adapter", [](Snapshot& s) { s.TUNProxyActive = true; }, false, false, "advisory",
       "#RELAY_HOST_TUN_PROXY", ""},
      {"drift 46", [](Snapshot& s) { s.ClockDriftSec = 46; }, false, false, "advisory", "#RELAY_CLOCK_DRIFT",
       "本机时钟与网络时间相差约 46 秒，建议在系统设置同步时间以确保秒连"},
      {"drift -45 is fine", [](Snapshot& s) { s.ClockDriftSec = -45; }, false, false, "great", "#RELAY_OK",
       ""},
      {"double NAT, private WAN",
       [&](Snapshot& s) {
         noV6(s);
         s.IsDoubleNAT = true;
         s.RouterWANIPv4 = "192.168.1.2";
         s.ExternalIPv4 = "203.0.113.5";
       },
       false, false, "advisory", "#RELAY_NO_V6_DOUBLE_NAT", ""},
      {"CGNAT WAN",
       [&](Snapshot& s) {
         noV6(s);
         s.IsDoubleNAT = true;
         s.RouterWANIPv4 = "100.64.1.2";
         s.ExternalIPv4 = "203.0.113.5";
       },
       false, false, "advisory", "#RELAY_NO_V6_SYMMETRIC", ""},
      {"symmetric NAT",
       [&](Snapshot& s) {
         noV6(s);
         s.ExternalIPv4 = "203.0.113.5";
         s.NATSymmetric = true;
       },
       false, false, "advisory", "#RELAY_NO_V6_SYMMETRIC", ""},
      {"unknown WAN without UPnP", noV6, false, false, "advisory", "#RELAY_NO_V6_NO_UPNP",
       "当前未检测到公网 IPv6 且 UPnP 未通，部分 5G 网络下可能难以直连"},
      {"open cone without UPnP is not at risk",
       [&](Snapshot& s) {
         noV6(s);
         s.ExternalIPv4 = "203.0.113.5";
       },
       false, false, "great", "#RELAY_OK", "直连通道 · 已找到 1 台 PS5"},
      {"open cone, reconnecting signal",
       [&](Snapshot& s) {
         noV6(s);
         s.ExternalIPv4 = "203.0.113.5";
         s.SignalingStatus = "跨平台信令重连中 (x)";
       },
       false, false, "advisory", "#RELAY_SIGNAL_UNSTABLE", ""},
      {"rate limited signal", [](Snapshot& s) { s.SignalingStatus = "信令限流退避中 (x)"; }, false, false,
       "advisory", "#RELAY_SIGNAL_UNSTABLE", ""},
      {"UPnP without IPv6",
       [&](Snapshot& s) {
         noV6(s);
         s.ExternalIPv4 = "203.0.113.5";
         s.RouterWANIPv4 = "203.0.113.5";
         s.UPnPIPv4Mapped = true;
       },
       false, false, "great", "#RELAY_OK", "UPnP 直连通道 · 已找到 1 台 PS5"},
  };
  for (const auto& c : cases) {
    Snapshot s = healthy();
    c.change(s);
    HealthVerdict v = EvaluateHealth(s, c.firewallKnown, c.firewallAllowed);
    EXPECT_EQ(v.Tier, c.tier) << c.name;
    EXPECT_EQ(v.Code, c.code) << c.name;
    if (c.summary[0] != '\0') {
      EXPECT_EQ(v.Summary, c.summary) << c.name;
    }
  }
}

TEST(HealthVerdict, GreatWithBothChannelsCountsTheConsoles) {
  Snapshot s = healthy();
  s.LastError = "  ";
  s.GlobalIPv6s = {"2408:8207::1", "2408:8207::2"};
  s.UPnPIPv4Mapped = true;
  s.DiscoveredHosts = {console("192.168.31.30", "ready"), console("192.168.31.31", "standby"),
                       console("192.168.31.32", "unknown")};
  HealthVerdict v = EvaluateHealth(s, false, false);
  EXPECT_EQ(v.Headline, "已就绪，出门随时可连");
  EXPECT_EQ(v.Summary, "IPv6 + UPnP 双通道 · 已找到 3 台 PS5");
  EXPECT_EQ(v.Scenario, "");
  EXPECT_EQ(v.RouterBrand, "xiaomi");
  EXPECT_EQ(v.RouterAdminURL, "http://192.168.31.1");
}

TEST(HealthVerdict, DigestInTheSnapshotOverridesItsPlainFields) {
  Snapshot s = healthy();
  protocol::HealthDigest d = DeriveHealthDigest(s);
  d.PS5Count = 0;
  s.Health = d;
  EXPECT_EQ(EvaluateHealth(s, false, false).Code, "#RELAY_CROSS_SUBNET_NO_PS5");
}

TEST(HealthVerdict, SnapshotRouterFieldsWinOverInference) {
  Snapshot s = healthy();
  s.RouterBrand = "asus";
  s.RouterAdminURL = "http://router.lan";
  HealthVerdict v = EvaluateHealth(s, false, false);
  EXPECT_EQ(v.RouterBrand, "asus");
  EXPECT_EQ(v.RouterAdminURL, "http://router.lan");
}

TEST(HealthDigest, DerivedFromPlainFields) {
  Snapshot s = healthy();
  s.GlobalIPv6s.clear();
  s.ExternalIPv4 = "203.0.113.5";
  s.IsDoubleNAT = true;
  s.RouterWANIPv4 = "100.64.1.2";
  s.SignalURL = " OFF ";
  s.RouterDescription = "  Xiaomi   AX3000  ";
  protocol::HealthDigest d = DeriveHealthDigest(s);
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(d.Platform, "lin");
  EXPECT_EQ(d.AppVersion, buildinfo::Version);
  EXPECT_EQ(d.NAT, "cone");
  EXPECT_EQ(d.WANKind, "cgnat");
  EXPECT_EQ(d.SignalingState, "disabled");
  EXPECT_EQ(d.RouterModel, "Xiaomi AX3000");
  EXPECT_EQ(d.PS5States, std::vector<std::string>{"ready"});
  s.ExternalIPv4.clear();
  EXPECT_EQ(DeriveHealthDigest(s).NAT, "unknown");
  s.ExternalIPv4 = "203.0.113.5";
  s.IsDoubleNAT = false;
  s.UPnPIPv4Mapped = true;
  EXPECT_EQ(DeriveHealthDigest(s).NAT, "open");
  s.NATSymmetric = true;
  EXPECT_EQ(DeriveHealthDigest(s).NAT, "symmetric");
}

TEST(HealthClassifiers, Table) {
  struct {
    std::string got, want;
  } cases[] = {
      {WANIPv4Kind(""), "unknown"},
      {WANIPv4Kind(" 100.64.1.2 "), "cgnat"},
      {WANIPv4Kind("10.1.2.3"), "private"},
      {WANIPv4Kind("172.31.0.1"), "private"},
      {WANIPv4Kind("172.32.0.1"), "public"},
      {WANIPv4Kind("127.0.0.1"), "private"},
      {WANIPv4Kind("169.254.3.4"), "private"},
      {WANIPv4Kind("8.8.8.8"), "public"},
      {WANIPv4Kind("2001:db8::1"), "unknown"},
      {WANIPv4Kind("router"), "unknown"},
      {LANSubnet24("192.168.31.20"), "192.168.31"},
      {LANSubnet24("::ffff:10.0.0.7"), "10.0.0"},
      {LANSubnet24("fe80::1"), ""},
      {IPv6Prefix16("2408:8207::1"), "2408"},
      {IPv6Prefix16("2001:DB8::1%eth0"), "2001"},
      {IPv6Prefix16("0:0:1::1"), "0"},
      {IPv6Prefix16("::ffff:1.2.3.4"), ""},
      {IPv6Prefix16("1.2.3.4"), ""},
      {InferRouterBrand("HUAWEI AX3", ""), "huawei"},
      {InferRouterBrand("", "192.168.31"), "xiaomi"},
      {InferRouterBrand("", "10.0.0"), "other"},
      {InferRouterBrand("Redmi Router AX6000", "192.168.1"), "xiaomi"},
      {InferRouterBrand("FAST FW325R", ""), "tplink"},
      {InferRouterBrand("ImmortalWrt x86", ""), "openwrt"},
      {InferRouterBrand("Linksys", "192.168.50"), "asus"},
      {SanitizeRouterModel(""), ""},
      {SanitizeRouterModel(" a \t\n b "), "a b"},
      {SanitizeRouterModel(std::string(50, 'x')), std::string(40, 'x')},
      {SanitizeRouterModel("小米路由器　AX3000"), "小米路由器 AX3000"},
      {ClassifySignalingState("anything", true), "disabled"},
      {ClassifySignalingState("", false), "disabled"},
      {ClassifySignalingState("已关闭（仅直连）", false), "disabled"},
      {ClassifySignalingState("跨平台信令未配置", false), "disabled"},
      {ClassifySignalingState("跨平台信令不可达 (ntfy.example)", false), "unreachable"},
      {ClassifySignalingState("跨平台信令不可达 (a.example) [0/2 源可用]", false), "unreachable"},
      {ClassifySignalingState(
           "配置无效：打洞信令地址必须以 http:// 或 https:// 开头，留空使用默认，或填 off 关闭", false),
       "unreachable"},
      {ClassifySignalingState("初始化失败：x", false), "unreachable"},
      {ClassifySignalingState("跨平台信令配置无效", false), "unreachable"},
      {ClassifySignalingState("信令限流退避中 (x)", false), "rateLimited"},
      {ClassifySignalingState("跨平台信令重连中 (x)", false), "reconnecting"},
      {ClassifySignalingState("加密信令实时待命 (x)", false), "ready"},
      {MaskIPv4ForCard("192.168.1.7"), "192.168.1.*"},
      {MaskIPv4ForCard("8.8.4.4"), "8.8.*.*"},
      {MaskIPv4ForCard("100.64.1.2"), "100.64.*.*"},
      {MaskIPv4ForCard(""), "无"},
      {MaskIPv4ForCard("2001:db8::1"), "无"},
      {RouterAdminURLFromSubnet(""), ""},
      {RouterAdminURLFromSubnet("192.168.3"), "http://192.168.3.1"},
      {RouterBrandDisplayName("huawei"), "华为/荣耀"},
      {RouterBrandDisplayName("other"), "路由器/光猫"},
      {FormatDuration(90061s), "1 天 01:01:01"},
      {FormatDuration(59s), "00:00:59"},
      {FormatDuration(-5s), "00:00:00"},
      {FormatDuration(1999ms), "00:00:01"},
      {HostStateLabel("ready"), "开机"},
      {HostStateLabel("standby"), "休眠"},
      {HostStateLabel("weird"), "未知"},
      {PlatformAbbreviation("windows"), "win"},
      {PlatformAbbreviation("android"), "and"},
      {PlatformAbbreviation("nas"), "nas"},
      {PlatformAbbreviation("plan9"), ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(HealthClassifiers, DoubleNATFromRouterAndSTUN) {
  struct {
    const char* routerWAN;
    bool hidden;
    const char* stun;
    bool want;
  } cases[] = {
      {"11.0.0.7", false, "11.0.0.7", false},      // one NAT, the router's
      {"11.0.0.7", false, "", false},              // STUN unanswered
      {"13.0.0.7", false, "11.0.0.7", true},       // another NAT beyond a public-looking WAN
      {"100.64.1.2", false, "203.0.113.5", true},  // the router's WAN is in the carrier's NAT
      {"192.168.1.2", false, "", true},            // a modem's LAN, STUN or not
      {"", false, "11.0.0.7", false},              // no word from the router
      {"", true, "11.0.0.7", true},                // the router hides its WAN, STUN sees a public one
      {"", true, "", false},                       // hidden, and nothing beyond seen
      {"", true, "100.64.0.9", false},             // what STUN saw is not public either
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoubleNATFromFacts(c.routerWAN, c.hidden, c.stun), c.want)
        << c.routerWAN << " hidden=" << c.hidden << " stun=" << c.stun;
  }
}

TEST(DiagnosticCard, FillsEveryField) {
  Snapshot s = healthy();
  s.ServiceUptimeSec = 3661;
  s.ExternalIPv4 = "203.0.113.5";
  s.NATSymmetric = true;
  s.UPnPIPv4Mapped = true;
  s.KnocksReceived = 4;
  s.KnocksDroppedClock = 1;
  s.PunchesSent = 30;
  s.ClockDriftSec = -3;
  std::string want = fmt::format(
      "[Tessaro诊断] #RELAY_OK\n结论:已就绪，出门随时可连\n基站:Linux "
      "{}|在线01:01:01|PS5:1台(开机)|防火墙:已放行|代理:关\n"
      "网络:IPv6=1(2408:*)|IPv4=203.0.*.*(对称)|双层=否|UPnP=已通|路由=小米/Redmi(192.168.31.*)\n"
      "信令:ready|收敲门=4(时钟丢1)|打洞=30|时钟=-3s",
      buildinfo::Version);
  EXPECT_EQ(FormatCompactDiagnosticCard(s, true, true), want);

  Snapshot empty;
  std::string card = FormatCompactDiagnosticCard(empty, false, false);
  EXPECT_NE(card.find("PS5:0台|防火墙:正常"), std::string::npos) << card;
  EXPECT_NE(card.find("IPv6=0|IPv4=无|"), std::string::npos) << card;
  EXPECT_NE(card.find("路由=路由器/光猫\n"), std::string::npos) << card;
  EXPECT_NE(card.find("时钟=未测"), std::string::npos) << card;
}

TEST(DiagnosticCard, LongCardIsCutAt280Characters) {
  // Only the numbers can grow the card; at their largest it passes 280.
  Snapshot s = healthy();
  s.ServiceUptimeSec = INT64_MAX;
  s.KnocksReceived = UINT64_MAX;
  s.KnocksDroppedClock = UINT64_MAX;
  s.PunchesSent = UINT64_MAX;
  s.ClockDriftSec = INT64_MIN;
  s.Platform = "nas";
  s.TUNProxyActive = true;
  std::string card = FormatCompactDiagnosticCard(s, false, false);
  EXPECT_EQ(base::RuneCount(card), 280u);
  EXPECT_TRUE(base::HasSuffix(card, "…"));
  EXPECT_TRUE(base::HasPrefix(card, "[Tessaro诊断] #RELAY_HOST_TUN_PROXY\n"));
}

TEST(PlatformDisplayNameTest, NamesEveryToken) {
  struct Case {
    const char* token;
    const char* name;
  } cases[] = {{"nas", "NAS / Docker"}, {"mac", "Mac"},     {"box", "直连盒"},
               {"ios", "iPhone"},       {"linux", "Linux"}, {"OpenWrt", "Linux"},
               {"android", "Android"},  {"", "Windows"},    {"zzz", "Windows"}};
  for (const auto& c : cases) EXPECT_EQ(platformDisplayName(c.token), c.name) << c.token;
}

}  // namespace
}  // namespace tessaro::relay
