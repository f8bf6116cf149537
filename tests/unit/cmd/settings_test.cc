#include "cmd/tessaro/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tessaro::cmd {
namespace {

std::string shown(const base::Result<network::HostPort>& addr) {
  if (!addr) return "error: " + addr.error().Message();
  return network::JoinHostPort(addr->host, addr->port);
}

// Each value as the run gets it from what the parser kept.
TEST(Settings, EachOptionIsNormalisedOnce) {
  struct Case {
    const char* what;
    std::function<void(Options&)> given;
    std::function<void(const Settings&)> check;
  };
  const std::vector<Case> cases = {
      {"padded texts are trimmed",
       [](Options& o) {
         o.name = "  Den  ";
         o.configDir = " /srv/tessaro\t";
         o.logDir = "  /var/log/t ";
         o.readyFile = " /run/t/ready.json ";
         o.bindInterface = " br-lan ";
         o.uiToken = "  abc ";
         o.ps5IPs = "  192.168.1.20, ,192.168.1.21  ";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.name, "Den");
         EXPECT_EQ(s.configDir, "/srv/tessaro");
         EXPECT_EQ(s.logDir, "/var/log/t");
         EXPECT_EQ(s.readyFile, "/run/t/ready.json");
         EXPECT_EQ(s.bindInterface, "br-lan");
         EXPECT_EQ(s.consoleToken, "abc");
         // Split and checked by the relay, which knows its loopback rule.
         EXPECT_EQ(s.staticPS5IPs, "192.168.1.20, ,192.168.1.21");
       }},
      {"blank texts mean not given",
       [](Options& o) {
         o.name = " \t";
         o.uiToken = "   ";
         o.ps5IPs = " ";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.name, "");
         EXPECT_EQ(s.consoleToken, "");
         EXPECT_EQ(s.staticPS5IPs, "");
       }},
      {"the default console address", [](Options&) {},
       [](const Settings& s) { EXPECT_EQ(shown(s.consoleAddress), "127.0.0.1:0"); }},
      {"a padded console address with its port", [](Options& o) { o.uiAddr = " 192.168.1.4:8080 "; },
       [](const Settings& s) {
         ASSERT_TRUE(s.consoleAddress);
         EXPECT_EQ(s.consoleAddress->host, "192.168.1.4");
         EXPECT_EQ(s.consoleAddress->port, 8080);
       }},
      {"LAN mode moves the loopback default to every address",
       [](Options& o) {
         o.uiAddr = " 127.0.0.1:0 ";
         o.lanUI = true;
       },
       [](const Settings& s) {
         EXPECT_EQ(shown(s.consoleAddress), "0.0.0.0:49296");
         EXPECT_TRUE(s.lanConsole);
       }},
      {"an empty address outside LAN mode is the loopback default", [](Options& o) { o.uiAddr = "  "; },
       [](const Settings& s) { EXPECT_EQ(shown(s.consoleAddress), "127.0.0.1:0"); }},
      {"an IPv6 literal keeps its host without brackets", [](Options& o) { o.uiAddr = "[::1]:9000"; },
       [](const Settings& s) {
         ASSERT_TRUE(s.consoleAddress);
         EXPECT_EQ(s.consoleAddress->host, "::1");
         EXPECT_EQ(s.consoleAddress->port, 9000);
       }},
      {"an address without a port is kept as the listener's error",
       [](Options& o) { o.uiAddr = " localhost "; },
       [](const Settings& s) {
         EXPECT_EQ(shown(s.consoleAddress),
                   "error: listen tcp4 localhost: missing or invalid port in address");
       }},
      {"a port that is no number", [](Options& o) { o.uiAddr = "127.0.0.1:bad"; },
       [](const Settings& s) {
         EXPECT_EQ(shown(s.consoleAddress),
                   "error: listen tcp4 127.0.0.1:bad: missing or invalid port in address");
       }},
      {"numbers in range are kept, others are none or capped",
       [](Options& o) {
         o.port = 70000;
         o.maxSessions = int64_t(1) << 40;
       },
       [](const Settings& s) {
         EXPECT_EQ(s.relayPort, 0);
         EXPECT_EQ(s.maxSessions, 1 << 20);
       }},
      {"a relay port and a negative session ceiling",
       [](Options& o) {
         o.port = 49300;
         o.maxSessions = -3;
       },
       [](const Settings& s) {
         EXPECT_EQ(s.relayPort, 49300);
         EXPECT_EQ(s.maxSessions, 0);
       }},
      {"the platform as its token", [](Options& o) { o.platform = " Synology "; },
       [](const Settings& s) { EXPECT_EQ(s.platform, "nas"); }},
      {"an unknown platform names none", [](Options& o) { o.platform = "toaster"; },
       [](const Settings& s) { EXPECT_EQ(s.platform, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    c.given(o);
    c.check(normaliseOptions(o));
  }
}

TEST(Settings, ServiceListsDropBlankEntriesAndNameTheBadOne) {
  Options o;
  o.presets = " ,ps5,, Moonlight ;";
  o.allowTCPPorts = " 443, ,80,80 ";
  o.allowUDPPorts = "\t";
  Settings s;
  ASSERT_TRUE(parseServiceLists(o, s));
  EXPECT_EQ(s.servicePresets, (std::vector<std::string>{"ps5", "moonlight"}));
  EXPECT_EQ(s.extraTCPPorts, (std::vector<uint16_t>{80, 443}));
  EXPECT_TRUE(s.extraUDPPorts.empty());

  struct Bad {
    std::string tcp, udp, want;
  };
  for (const auto& b : std::vector<Bad>{
           {"80,abc", "", "无效 --allow-tcp-ports 参数：无效端口号：\"abc\"（需为 1-65535）"},
           {"80", "53, 0", "无效 --allow-udp-ports 参数：无效端口号：\"0\"（需为 1-65535）"},
       }) {
    Options bad;
    bad.allowTCPPorts = b.tcp;
    bad.allowUDPPorts = b.udp;
    Settings untouched;
    auto st = parseServiceLists(bad, untouched);
    ASSERT_FALSE(st) << b.tcp << " / " << b.udp;
    EXPECT_EQ(st.error().Message(), b.want);
    EXPECT_TRUE(untouched.extraTCPPorts.empty()) << "a failed list leaves nothing half-filled";
  }
}

}  // namespace
}  // namespace tessaro::cmd
