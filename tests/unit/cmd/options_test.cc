#include "cmd/tessaro/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/tessaro/env.h"
#include "env_guard.h"

namespace tessaro::cmd {
namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// One parse: variables to set, arguments to pass and a check on the result. The check runs only
// when parsing succeeded, so failing input belongs in the error table further down.
struct SyntaxCase {
  const char* what;
  Env env;
  Args args;
  std::function<void(const Options&)> check;
};

TEST(OptionSyntax, ValuesFromEnvironmentAndCommandLine) {
  const std::vector<SyntaxCase> cases = {
      {"defaults",
       {},
       {},
       [](const Options& o) {
         EXPECT_FALSE(o.headless);
         EXPECT_EQ(o.port, 0);
         EXPECT_EQ(o.uiAddr, "127.0.0.1:0");
         EXPECT_EQ(o.configDir, "");
         EXPECT_EQ(o.maxSessions, 0);
         EXPECT_FALSE(o.watchParent);
       }},
      {"environment yes runs headless",
       {{"TESSARO_HEADLESS", "yes"}},
       {},
       [](const Options& o) { EXPECT_TRUE(o.headless); }},
      {"command line headless=false beats the environment",
       {{"TESSARO_HEADLESS", "yes"}},
       {"-headless=false"},
       [](const Options& o) { EXPECT_FALSE(o.headless); }},
      {"unparsable environment port is no override",
       {{"TESSARO_PORT", "abc"}},
       {},
       [](const Options& o) { EXPECT_EQ(o.port, 0); }},
      {"two dashes and equals", {}, {"--port=5000"}, [](const Options& o) { EXPECT_EQ(o.port, 5000); }},
      {"one dash and a separate value",
       {},
       {"-port", "5001"},
       [](const Options& o) { EXPECT_EQ(o.port, 5001); }},
      {"two dashes and a separate value",
       {},
       {"--config-dir", "/srv/t"},
       [](const Options& o) { EXPECT_EQ(o.configDir, "/srv/t"); }},
      {"log directory from the environment",
       {{"TESSARO_LOG_DIR", " /var/log/t "}},
       {},
       [](const Options& o) {
         EXPECT_EQ(o.logDir, "/var/log/t");
         EXPECT_FALSE(o.pairing);
       }},
      {"log directory option beats the environment",
       {{"TESSARO_LOG_DIR", "/a"}},
       {"--log-dir", "/b"},
       [](const Options& o) { EXPECT_EQ(o.logDir, "/b"); }},
      {"the pairing command takes the options after it",
       {},
       {"pairing", "--config-dir", "/srv/t"},
       [](const Options& o) {
         EXPECT_TRUE(o.pairing);
         EXPECT_EQ(o.configDir, "/srv/t");
       }},
      {"out-of-range port parses; it is simply no override",
       {},
       {"-port=70000"},
       [](const Options& o) { EXPECT_EQ(o.port, 70000); }},
      {"a boolean alone is true",
       {},
       {"--lan-ui", "-open", "-watch-parent"},
       [](const Options& o) {
         EXPECT_TRUE(o.lanUI);
         EXPECT_TRUE(o.open);
         EXPECT_TRUE(o.watchParent);
       }},
      {"boolean words",
       {},
       {"-lan-ui=TRUE", "-open=0", "-low-mem=yes"},
       [](const Options& o) {
         EXPECT_TRUE(o.lanUI);
         EXPECT_FALSE(o.open);
         EXPECT_TRUE(o.lowMem);
         EXPECT_FALSE(o.readSpin);  // the console-read spin is off unless asked for
       }},
      {"the command line turns off what the environment turned on",
       {{"TESSARO_READ_SPIN", "1"}},
       {"--read-spin=false"},
       [](const Options& o) { EXPECT_FALSE(o.readSpin); }},
      {"the last occurrence wins",
       {},
       {"-name=a", "--name", "b"},
       [](const Options& o) { EXPECT_EQ(o.name, "b"); }},
      {"a separate value may start with a dash",
       {},
       {"-name", "-x"},
       [](const Options& o) { EXPECT_EQ(o.name, "-x"); }},
      {"an equals sign inside the value is kept",
       {},
       {"-ui-token=a=b"},
       [](const Options& o) { EXPECT_EQ(o.uiToken, "a=b"); }},
      {"command-line text is taken as written",
       {},
       {"-name=  Den  "},
       [](const Options& o) { EXPECT_EQ(o.name, "  Den  "); }},
      {"environment text is trimmed",
       {{"TESSARO_NAME", "  Den  "}},
       {},
       [](const Options& o) { EXPECT_EQ(o.name, "Den"); }},
      {"blank environment keeps the built-in default",
       {{"TESSARO_UI_ADDR", "   "}},
       {},
       [](const Options& o) { EXPECT_EQ(o.uiAddr, "127.0.0.1:0"); }},
      {"environment integers take a sign",
       {{"TESSARO_MAX_SESSIONS", " +3 "}, {"TESSARO_PORT", "-2"}},
       {},
       [](const Options& o) {
         EXPECT_EQ(o.maxSessions, 3);
         EXPECT_EQ(o.port, -2);
       }},
      {"TESSARO_PS5_IP stands in for an empty TESSARO_PS5_IPS",
       {{"TESSARO_PS5_IPS", " "}, {"TESSARO_PS5_IP", "192.168.1.9"}},
       {},
       [](const Options& o) { EXPECT_EQ(o.ps5IPs, "192.168.1.9"); }},
      {"TESSARO_PS5_IPS wins over TESSARO_PS5_IP",
       {{"TESSARO_PS5_IPS", "192.168.1.8,192.168.1.9"}, {"TESSARO_PS5_IP", "10.0.0.1"}},
       {},
       [](const Options& o) { EXPECT_EQ(o.ps5IPs, "192.168.1.8,192.168.1.9"); }},
      {"every environment default",
       {{"TESSARO_CONFIG_DIR", "/c"},
        {"TESSARO_LAN_UI", "on"},
        {"TESSARO_UI_TOKEN", "tok"},
        {"TESSARO_PLATFORM", "nas"},
        {"TESSARO_BIND_INTERFACE", "br-lan"},
        {"TESSARO_PRESETS", "xbox"},
        {"TESSARO_ALLOW_TCP_PORTS", "80"},
        {"TESSARO_ALLOW_UDP_PORTS", "53"},
        {"TESSARO_LOW_MEM", "1"},
        {"TESSARO_MEM_LIMIT", "64M"},
        {"TESSARO_READ_SPIN", "yes"}},
       {},
       [](const Options& o) {
         EXPECT_EQ(o.configDir, "/c");
         EXPECT_TRUE(o.lanUI);
         EXPECT_EQ(o.uiToken, "tok");
         EXPECT_EQ(o.platform, "nas");
         EXPECT_EQ(o.bindInterface, "br-lan");
         EXPECT_EQ(o.presets, "xbox");
         EXPECT_EQ(o.allowTCPPorts, "80");
         EXPECT_EQ(o.allowUDPPorts, "53");
         EXPECT_TRUE(o.lowMem);
         EXPECT_EQ(o.memLimit, "64M");
         EXPECT_TRUE(o.readSpin);
       }},
      {"a lone double dash ends the options",
       {},
       {"-headless", "--"},
       [](const Options& o) { EXPECT_TRUE(o.headless); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto parsed = parseOptions(c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_FALSE(parsed->help);
    c.check(parsed->options);
  }
}

// The first fault ends the parse, so there is one message and no list of them.
TEST(OptionSyntax, BadArgumentsGiveOneErrorLine) {
  struct Case {
    Args args;
    // Empty means that the arguments must be accepted.
    std::string message;
  };
  // Messages show the option with one dash however it was typed, so "--bogus=1" is reported as
  // "-bogus". A lone "-" is an argument and not an option, and after "--" even "-headless" is one.
  // Three dashes or an empty name are format errors. The integer " 5" fails because command-line
  // text is not trimmed, unlike the variables.
  const std::vector<Case> cases = {
      {{"-bogus"}, "未知选项：-bogus"},
      {{"--bogus=1"}, "未知选项：-bogus"},
      {{"-port"}, "选项 -port 缺少参数值"},
      {{"-port=abc"}, "选项 -port 的整数值无效：\"abc\""},
      {{"-port", " 5"}, "选项 -port 的整数值无效：\" 5\""},
      {{"-max-sessions=99999999999999999999"}, "选项 -max-sessions 的整数值无效：\"99999999999999999999\""},
      {{"-headless=maybe"}, "选项 -headless 的布尔值无效：\"maybe\""},
      {{"-headless", "false"}, "多余的参数：\"false\""},
      {{"stray"}, "多余的参数：\"stray\""},
      {{"-headless", "pairing"}, "多余的参数：\"pairing\""},  // only as the first argument
      {{"-"}, "多余的参数：\"-\""},
      {{"--", "-headless"}, "多余的参数：\"-headless\""},
      {{"---headless"}, "选项格式错误：\"---headless\""},
      {{"-=x"}, "选项格式错误：\"-=x\""},
      {{"-ui-addr=\xff"}, ""},  // invalid UTF-8 in a value is just text
  };
  // The trace takes the first argument, so a row needs at least one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    EnvGuard env;
    auto parsed = parseOptions(c.args);
    if (c.message.empty()) {
      EXPECT_TRUE(parsed.has_value());
      continue;
    }
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message(), c.message);
  }
}

// Any spelling of the request counts, and a value such as "=false" is not looked at. What follows
// is not parsed, so the "-bogus" after "--h" raises no error.
TEST(OptionSyntax, HelpStopsParsing) {
  for (const Args& args :
       std::vector<Args>{{"-h"}, {"--help"}, {"-help=false"}, {"-headless", "--h", "-bogus"}}) {
    EnvGuard env;
    auto parsed = parseOptions(args);
    ASSERT_TRUE(parsed.has_value()) << args.front();
    EXPECT_TRUE(parsed->help) << args.front();
  }
  // The guards of the loop have ended by now, so this one does not overlap them.
  EnvGuard env;
  EXPECT_FALSE(parseOptions({"-bogus", "-h"}).has_value()) << "an error before the help request still counts";
}

// The help texts are what the user reads; every option must be listed with its text.
TEST(OptionSyntax, UsageListsEveryOptionWithItsHelpText) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"headless", "以无界面命令行模式运行（不打开桌面窗口与托盘）"},
      {"minimized", "启动后直接最小化到系统托盘"},
      {"port int", "覆盖 UDP 监听端口（1-65535）"},
      {"config-dir string", "自定义配置文件目录"},
#ifdef _WIN32
      {"log-dir string", "日志目录（默认：%LOCALAPPDATA%\\Tessaro\\Logs）"},
#else
      {"log-dir string",
       "日志目录（默认：系统服务的日志或状态目录，否则 $XDG_STATE_HOME/tessaro 或 ~/.local/state/tessaro）"},
#endif
      {"ui-addr string", "管理控制台绑定地址"},
      {"lan-ui", "允许局域网内设备访问管理控制台（公网访问仍被拒绝）"},
      {"ui-token string", "固定控制台访问口令（局域网模式下留空则免密仅限内网）"},
      {"platform string", "指定基站形态（windows / android / nas / linux / mac / box）"},
      {"name string", "设置基站显示名称"},
      {"bind-interface string", "强制指定监听与局域网扫描使用的网卡名（如 bridge0、br-lan、eth0）"},
      {"ps5-ips string", "可选：静态 PS5 局域网 IPv4 兜底列表（逗号分隔，跨网段或扫描受限时使用）"},
      {"presets string", "启用的通用内网服务预设（逗号分隔：ps5,moonlight,xbox,lan_web）"},
      {"allow-tcp-ports string", "附加放行的私网 TCP 端口列表（逗号分隔）"},
      {"allow-udp-ports string", "附加放行的私网 UDP 端口列表（逗号分隔）"},
      {"max-sessions int", "最大并发接入客户端数量（1-16）"},
      {"low-mem", "开启低内存/老设备模式（限制 GC 内存并降级高开销 RS-FEC）"},
      {"mem-limit string", "覆盖软内存上限（例如 48MiB、64M）"},
      {"read-spin",
       "串流时忙轮询读取主机媒体：中位延迟约少 15-25 微秒，99 "
       "分位不变，每路会话多占约五分之一个处理器核心（默认关闭）"},
      {"open", "无 GUI 环境启动时在浏览器中打开控制台"},
      {"ready-file string", "启动就绪后写入本地 WebUI 地址与令牌 JSON 的文件路径"},
      {"watch-parent", "监控父进程存活，父进程退出时自动优雅关闭"},
      {"version", "输出内嵌版本与 Git 溯源指纹并退出"},
      {"selftest", "执行发版前本地无副作用冒烟自检并退出"},
  };
  const std::string usage = usageText();
  size_t lastPos = 0;
  for (const auto& [option, help] : table) {
    std::string entry = "  -" + option + "\n    \t" + help;
    size_t pos = usage.find(entry);
    EXPECT_NE(pos, std::string::npos) << entry;
    if (pos != std::string::npos) {
      EXPECT_GT(pos, lastPos) << "options are listed in table order: " << option;
      lastPos = pos;
    }
  }
}

// Which command lines are console runs (Windows attaches to the console of
// the program that started it for these) and which start the desktop.
TEST(OptionSyntax, ConsoleRunsAreToldFromDesktopStarts) {
  const std::vector<std::pair<std::vector<std::string>, bool>> table = {
      {{}, false},
      {{"--minimized"}, false},
      {{"-port", "5000"}, false},
      {{"--headless"}, true},
      {{"-headless=true", "--port", "5000"}, true},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--version"}, true},
      {{"--selftest"}, true},
      {{"pairing"}, true},
      {{"--no-such-option"}, true},
  };
  for (const auto& [args, console] : table) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(runsInConsole(args), console) << line;
  }
}

// The token's default comes from the environment, so a usage text that printed current defaults
// would put it on the screen.
TEST(OptionSyntax, UsageNeverShowsEnvironmentValues) {
  EnvGuard env;
  env.Set("TESSARO_UI_TOKEN", "secret-token-value");
  EXPECT_EQ(usageText().find("secret-token-value"), std::string::npos);
}

TEST(EnvironmentValues, BooleanWords) {
  struct Case {
    const char* value;  // nullptr: unset
    bool fallback;
    bool want;
  };
  // The recognised words are paired with the opposite fallback, so a right answer cannot come from
  // the fallback by chance. Blank, unset and unknown text return the fallback; "t" and "y" are
  // unknown, so no short forms are taken.
  const std::vector<Case> cases = {
      {"1", false, true},      {"on", false, true},        {"yes", false, true},    {"true", false, true},
      {" TRUE ", false, true}, {"Yes", false, true},       {"0", true, false},      {"no", true, false},
      {"off", true, false},    {"\tFalse\n", true, false}, {"", true, true},        {"", false, false},
      {nullptr, true, true},   {"maybe", true, true},      {"maybe", false, false}, {"t", false, false},
      {"y", true, true},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be streamed into the trace, so the unset case gets a text of its own.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvGuard env;
    // Empty and unset are tested as separate states. The guard's constructor does not clear this
    // name, so the unset case has to do it.
    if (c.value)
      env.Set("TESSARO_TEST_BOOL", c.value);
    else
      env.Unset("TESSARO_TEST_BOOL");
    EXPECT_EQ(envBool("TESSARO_TEST_BOOL", c.fallback), c.want);
  }
}

TEST(EnvironmentValues, IntegersAndTexts) {
  struct IntCase {
    const char* value;
    int64_t want;
  };
  // The whole text must be one decimal integer after trimming: "1.5" and "0x10" give the fallback
  // 99, not the leading 1 or 0. One past INT64_MAX also gives 99 and is neither wrapped nor cut to
  // the limit.
  const std::vector<IntCase> ints = {
      {"42", 42},
      {" -7 ", -7},
      {"+5", 5},
      {"abc", 99},
      {"", 99},
      {"1.5", 99},
      {"0x10", 99},
      {"- 1", 99},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 99},
      {nullptr, 99},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvGuard env;
    if (c.value)
      env.Set("TESSARO_TEST_INT", c.value);
    else
      env.Unset("TESSARO_TEST_INT");
    EXPECT_EQ(envInt("TESSARO_TEST_INT", 99), c.want);
  }

  struct TextCase {
    const char* value;
    std::string want;
  };
  // Only the ends are trimmed, so "a b" keeps its inner space. Text that is blank after trimming
  // counts as not set and gives the fallback.
  const std::vector<TextCase> texts = {
      {"  eth0 ", "eth0"}, {"", "dflt"}, {" \t\n", "dflt"}, {nullptr, "dflt"}, {"a b", "a b"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvGuard env;
    if (c.value)
      env.Set("TESSARO_TEST_TEXT", c.value);
    else
      env.Unset("TESSARO_TEST_TEXT");
    EXPECT_EQ(envString("TESSARO_TEST_TEXT", "dflt"), c.want);
  }
}

}  // namespace
}  // namespace tessaro::cmd

namespace tessaro::cmd {
namespace {

TEST(JournalStream, NamesTheFileWithThatDeviceAndInode) {
  struct Case {
    const char* value;
    bool journal;
  } cases[] = {
      {"8:1234", true}, {" 8:1234\n", true}, {"8:1235", false}, {"9:1234", false},  {"", false},
      {"8", false},     {"8:", false},       {"x:1234", false}, {"-8:1234", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesJournalStream(c.value, 8, 1234), c.journal) << c.value;
}

}  // namespace
}  // namespace tessaro::cmd
