// The support report and the health digest from hand-built values, with no
// relay running.
#include "relay/diagnostics/support_report.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "relay/diagnostics/health.h"

namespace tessaro::relay {
namespace {

Snapshot awayReady() {
  Snapshot s;
  s.IsRunning = false;
  s.Platform = "linux";
  s.RelayName = "Den";
  s.BoundPort = 40123;
  s.ServiceUptimeSec = 90061;
  s.ClockDriftSec = -3;
  s.TriageCode = "#CODE";
  s.HealthHeadline = "headline";
  s.RouterBrand = "xiaomi";
  s.RouterDescription = "MiWiFi   Router\tAX3000";
  s.RouterAdminURL = "http://192.168.31.1";
  s.ExternalIPv4 = "203.0.113.7";
  s.NATSymmetric = true;
  s.GlobalIPv6s = {"2408::1", "2408::2"};
  s.SignalingStatus = "ready via https://u:p@ntfy.sh/topic";
  s.KnocksReceived = 4;
  s.KnocksDroppedClock = 1;
  s.PunchesSent = 12;
  discovery::ConsoleInfo c;
  c.Name = "PS5";
  c.IP = "192.168.31.20";
  s.DiscoveredHosts = {c};
  s.Logs = {"10:00:00 from memory"};
  return s;
}

TEST(SupportReportTest, HeaderDescribesTheSnapshotAndTheBodyIsTheRedactedLogTail) {
  SupportReportInput in;
  in.Snapshot = awayReady();
  std::string file;
  for (int i = 0; i < 450; ++i) file += "12:00:00 line " + std::to_string(i) + "\n";
  file += "12:00:01 via https://signal.example.org/x\n\n";
  in.LogFile = file;
  in.SignalURLs = {"https://signal.example.org"};
  auto lines = base::Split(FormatSupportReport(in), "\n");
  ASSERT_EQ(lines.size(), 12u + 400u);
  EXPECT_TRUE(base::HasPrefix(lines[0], "Tessaro Linux 日志 (Den) · "));
  EXPECT_TRUE(base::HasSuffix(lines[1], "（时钟偏差：-3 秒）"));
  EXPECT_EQ(lines[2], "体检结论：#CODE · headline");
  EXPECT_EQ(lines[3], "监听端口：UDP 40123（已停止，运行时长 1 天 01:01:01）");
  EXPECT_EQ(lines[4], "路由识别：" + RouterBrandDisplayName("xiaomi") +
                          " (MiWiFi Router AX3000) · http://192.168.31.1");
  EXPECT_EQ(lines[5], "公网 IPv6：2408::1, 2408::2");
  EXPECT_EQ(lines[6],
            "外网 IPv4：203.0.113.7 (对称 NAT)（双层 NAT=false，UPnP v4/v6=false/false，代理=false）");
  EXPECT_EQ(lines[7], "远程信令状态：ready via https://<REDACTED>@<signal-relay>");
  EXPECT_EQ(lines[8], "收到敲门：4（时钟超窗丢弃 1） · 打洞次数：12");
  EXPECT_EQ(lines[9], "局域网主机：PS5(192.168.31.20)");
  EXPECT_EQ(lines[11], "== Linux 家庭直连运行日志 ==");
  EXPECT_EQ(lines[12], "12:00:00 line 51");
  EXPECT_EQ(lines.back(), "12:00:01 via <signal-relay>/x");

  // Without the file (or with an empty one) the ring stands in.
  for (std::optional<std::string> missing :
       {std::optional<std::string>(), std::optional<std::string>("\n")}) {
    in.LogFile = missing;
    lines = base::Split(FormatSupportReport(in), "\n");
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[12], "10:00:00 from memory");
  }
  // Nothing at all: the header alone.
  in.Snapshot.Logs.clear();
  EXPECT_EQ(base::Split(FormatSupportReport(in), "\n").size(), 10u);
}

TEST(HealthDigestTest, FactsBecomeTheDigestThePhoneIsSent) {
  DigestFacts f;
  f.Platform = "linux";
  f.AppVersion = "3.2.0";
  f.GlobalIPv6s = {"2408:8000::1"};
  f.LANIPv4 = "192.168.31.5";
  f.ExternalIPv4 = "203.0.113.7";
  f.RouterDescription = "MiWiFi AX3000";
  f.SignalingStatus = "加密信令实时待命 (ntfy.example)";
  f.ConsoleStates = {"ready", "standby"};
  f.KnocksReceived = 3;
  auto d = BuildHealthDigest(f);
  EXPECT_EQ(d.Platform, "lin");
  EXPECT_EQ(d.AppVersion, "3.2.0");
  EXPECT_EQ(d.IPv6Count, 1);
  EXPECT_EQ(d.IPv6Prefix, "2408");
  EXPECT_EQ(d.LANSubnet, "192.168.31");
  EXPECT_EQ(d.RouterBrand, "xiaomi");
  EXPECT_EQ(d.WANKind, "public");
  EXPECT_FALSE(d.FirewallOK.has_value());  // unknown firewall says nothing
  EXPECT_EQ(d.PS5Count, 2);
  EXPECT_EQ(d.PS5States, (std::vector<std::string>{"ready", "standby"}));
  EXPECT_EQ(d.KnocksReceived, 3);

  // The NAT kind, from the facts that decide it.
  struct Case {
    std::string external;
    bool symmetric, doubleNAT, mapped;
    std::string nat;
  } cases[] = {
      {"", true, true, true, "unknown"},           {"203.0.113.7", true, false, true, "symmetric"},
      {"203.0.113.7", false, true, true, "cone"},  {"203.0.113.7", false, false, false, "cone"},
      {"203.0.113.7", false, false, true, "open"},
  };
  for (const auto& c : cases) {
    DigestFacts g = f;
    g.ExternalIPv4 = c.external;
    g.NATSymmetric = c.symmetric;
    g.DoubleNAT = c.doubleNAT;
    g.UPnPIPv4Mapped = c.mapped;
    EXPECT_EQ(BuildHealthDigest(g).NAT, c.nat) << c.external << c.symmetric << c.doubleNAT << c.mapped;
  }

  f.UptimeSec = 7200;
  f.FirewallKnown = true;
  f.FirewallAllowed = false;
  f.SignalingDisabled = true;
  d = BuildHealthDigest(f);
  EXPECT_EQ(d.UptimeSec, 7200);
  EXPECT_EQ(d.FirewallOK, std::optional<bool>(false));
  EXPECT_EQ(d.SignalingState, "disabled");
}

}  // namespace
}  // namespace tessaro::relay
