// The firewall's inbound rules as netsh lists them ("show rule name=all
// dir=in verbose"), in the English and the Chinese form: which listings let
// the relay's UDP port reach the program.
#include "platform/firewall.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaro::platform {
namespace {

constexpr const char* kProgram = R"(C:\Users\张三\AppData\Local\Programs\Tessaro\tessaro.exe)";

// One rule in netsh's English layout.
std::string rule(const std::string& name, const std::string& enabled, const std::string& protocol,
                 const std::string& localPort, const std::string& program, const std::string& action,
                 const std::string& direction = "In") {
  return "\r\nRule Name:                            " + name +
         "\r\n----------------------------------------------------------------------"
         "\r\nEnabled:                              " +
         enabled + "\r\nDirection:                            " + direction +
         "\r\nProfiles:                             Domain,Private,Public"
         "\r\nGrouping:                             "
         "\r\nLocalIP:                              Any"
         "\r\nRemoteIP:                             Any"
         "\r\nProtocol:                             " +
         protocol + "\r\nLocalPort:                            " + localPort +
         "\r\nRemotePort:                           Any"
         "\r\nEdge traversal:                       No"
         "\r\nProgram:                              " +
         program +
         "\r\nInterfaceTypes:                       Any"
         "\r\nSecurity:                             NotRequired"
         "\r\nRule source:                          Local Setting"
         "\r\nAction:                               " +
         action + "\r\n";
}

const std::string kOurRule = rule("Tessaro UDP 49295", "Yes", "UDP", "49295", "Any", "Allow");
// What Windows adds for the program when the user cancels the Defender
// prompt: a block rule per protocol, named after the program.
const std::string kDefenderBlock = rule("Tessaro home base station", "Yes", "UDP", "Any", kProgram, "Block") +
                                   rule("Tessaro home base station", "Yes", "TCP", "Any", kProgram, "Block");
const std::string kOtherRules = rule("Core Networking - DNS (UDP-In)", "Yes", "UDP", "53", "Any", "Allow") +
                                rule("Some Game", "Yes", "UDP", "Any", R"(C:\Games\game.exe)", "Block");

TEST(FirewallRules, EnabledAllowRulesCountAndBlockRulesForTheProgramOverride) {
  struct Case {
    const char* what;
    std::string listing;
    bool allowed;
  };
  const Case cases[] = {
      {"the relay's rule, enabled", kOtherRules + kOurRule + "Ok.\r\n", true},
      {"the relay's rule, disabled", rule("Tessaro UDP 49295", "No", "UDP", "49295", "Any", "Allow"), false},
      {"the relay's rule beside the Defender block rules", kOurRule + kDefenderBlock, false},
      {"another program's block rule", kOurRule + kOtherRules, true},
      {"a disabled block rule", kOurRule + rule("x", "No", "UDP", "Any", kProgram, "Block"), true},
      {"an allow rule for the program on every port (Defender prompt allowed)",
       rule("Tessaro home base station", "Yes", "UDP", "Any",
            R"(c:\users\张三\appdata\local\programs\tessaro\TESSARO.EXE)", "Allow"),
       true},
      {"an allow rule for another program", rule("x", "Yes", "UDP", "Any", R"(C:\Games\game.exe)", "Allow"),
       false},
      {"TCP only", rule("Tessaro UDP 49295", "Yes", "TCP", "49295", "Any", "Allow"), false},
      {"any protocol", rule("x", "Yes", "Any", "49295", "Any", "Allow"), true},
      {"a range covering the port", rule("x", "Yes", "UDP", "49000-49999", "Any", "Allow"), true},
      {"a list covering the port", rule("x", "Yes", "UDP", "80,49295,50000-50010", "Any", "Allow"), true},
      {"a list and a range beside it", rule("x", "Yes", "UDP", "49296,49000-49294", "Any", "Allow"), false},
      {"the rule's name without its port", rule("Tessaro UDP 49295", "Yes", "UDP", "49296", "Any", "Allow"),
       false},
      {"an outbound rule", rule("x", "Yes", "UDP", "49295", "Any", "Allow", "Out"), false},
      {"a block rule for every program", kOurRule + rule("x", "Yes", "Any", "49295", "Any", "Block"), false},
      {"no rules", "\r\nNo rules match the specified criteria.\r\n", false},
      {"nothing", "", false},
      {"fields before any rule name",
       "Enabled: Yes\r\nDirection: In\r\nProtocol: UDP\r\nLocalPort: Any\r\nAction: Allow\r\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FirewallRulesAllowPort(c.listing, 49295, kProgram), c.allowed) << c.what;
  EXPECT_FALSE(FirewallRulesAllowPort(kOurRule, 0, kProgram));
}

// The same rules on a Chinese Windows: netsh's labels and values are
// translated (its output, in the OEM code page, is read as UTF-8 by then).
TEST(FirewallRules, TheChineseListingReadsTheSame) {
  auto zh = [](const std::string& name, const std::string& enabled, const std::string& protocol,
               const std::string& port, const std::string& program, const std::string& action) {
    return "\r\n规则名称:                             " + name +
           "\r\n----------------------------------------------------------------------"
           "\r\n已启用:                               " +
           enabled +
           "\r\n方向:                                 入"
           "\r\n配置文件:                             域,专用,公用"
           "\r\n分组:                                 "
           "\r\n本地 IP:                              任何"
           "\r\n远程 IP:                              任何"
           "\r\n协议:                                 " +
           protocol + "\r\n本地端口:                             " + port +
           "\r\n远程端口:                             任何"
           "\r\n边缘遍历:                             否"
           "\r\n程序:                                 " +
           program +
           "\r\n接口类型:                             任何"
           "\r\n安全:                                 NotRequired"
           "\r\n规则源:                               本地设置"
           "\r\n操作:                                 " +
           action + "\r\n";
  };
  std::string ours = zh("Tessaro UDP 49295", "是", "UDP", "49295", "任何", "允许");
  EXPECT_TRUE(FirewallRulesAllowPort(ours + "确定。\r\n", 49295, kProgram));
  EXPECT_FALSE(
      FirewallRulesAllowPort(zh("Tessaro UDP 49295", "否", "UDP", "49295", "任何", "允许"), 49295, kProgram));
  EXPECT_FALSE(FirewallRulesAllowPort(
      ours + zh("Tessaro home base station", "是", "UDP", "任何", kProgram, "阻止"), 49295, kProgram));
  EXPECT_TRUE(FirewallRulesAllowPort(zh("x", "是", "任何", "任何", kProgram, "允许"), 49295, kProgram));
  // Full-width colons.
  EXPECT_TRUE(FirewallRulesAllowPort(
      "规则名称：x\r\n已启用：是\r\n方向：入\r\n协议：UDP\r\n本地端口：49295\r\n操作：允许\r\n", 49295,
      kProgram));
}

}  // namespace
}  // namespace tessaro::platform
