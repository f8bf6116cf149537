#include "cmd/tessaro/options.h"

#include <fmt/format.h>

#include <string_view>
#include <variant>

#include "base/strings.h"
#include "cmd/tessaro/env.h"
#include "platform/device_name.h"

namespace tessaro::cmd {

namespace {

constexpr std::string_view kPairingCommand = "pairing";

using Field = std::variant<bool Options::*, int64_t Options::*, std::string Options::*>;

// A row ties an option's name, without dashes, to the Options member it sets. The alternative held
// in `field` selects the boolean, integer or string handling in defaultsFromEnvironment,
// applyValue, parseOptions and usageText.
struct OptionSpec {
  const char* name;
  Field field;
  const char* help;
  // Where the default comes from; several names are tried in order.
  std::vector<const char*> env;
};

const std::vector<OptionSpec>& optionTable() {
  static const std::string logDirHelp =
      fmt::format("日志目录（默认：{}）", platform::DefaultLogDirDescription());
  static const std::vector<OptionSpec> table = {
      {"headless",
       &Options::headless,
       "以无界面命令行模式运行（不打开桌面窗口与托盘）",
       {"TESSARO_HEADLESS"}},
      {"minimized", &Options::minimized, "启动后直接最小化到系统托盘", {}},
      {"port", &Options::port, "覆盖 UDP 监听端口（1-65535）", {"TESSARO_PORT"}},
      {"config-dir", &Options::configDir, "自定义配置文件目录", {"TESSARO_CONFIG_DIR"}},
      {"log-dir", &Options::logDir, logDirHelp.c_str(), {"TESSARO_LOG_DIR"}},
      {"ui-addr", &Options::uiAddr, "管理控制台绑定地址", {"TESSARO_UI_ADDR"}},
      {"lan-ui", &Options::lanUI, "允许局域网内设备访问管理控制台（公网访问仍被拒绝）", {"TESSARO_LAN_UI"}},
      {"ui-token",
       &Options::uiToken,
       "固定控制台访问口令（局域网模式下留空则免密仅限内网）",
       {"TESSARO_UI_TOKEN"}},
      {"ui-hosts",
       &Options::uiHosts,
       "控制台可用的额外主机名（逗号分隔；本机名、本机名.local、IP 与 localhost 始终可用）",
       {"TESSARO_UI_HOSTS"}},
      {"platform",
       &Options::platform,
       "指定基站形态（windows / android / nas / linux / mac / box）",
       {"TESSARO_PLATFORM"}},
      {"name", &Options::name, "设置基站显示名称", {"TESSARO_NAME"}},
      {"bind-interface",
       &Options::bindInterface,
       "强制指定监听与局域网扫描使用的网卡名（如 bridge0、br-lan、eth0）",
       {"TESSARO_BIND_INTERFACE"}},
      {"ps5-ips",
       &Options::ps5IPs,
       "可选：静态 PS5 局域网 IPv4 兜底列表（逗号分隔，跨网段或扫描受限时使用）",
       {"TESSARO_PS5_IPS", "TESSARO_PS5_IP"}},
      {"presets",
       &Options::presets,
       "启用的通用内网服务预设（逗号分隔：ps5,moonlight,xbox,lan_web）",
       {"TESSARO_PRESETS"}},
      {"allow-tcp-ports",
       &Options::allowTCPPorts,
       "附加放行的私网 TCP 端口列表（逗号分隔）",
       {"TESSARO_ALLOW_TCP_PORTS"}},
      {"allow-udp-ports",
       &Options::allowUDPPorts,
       "附加放行的私网 UDP 端口列表（逗号分隔）",
       {"TESSARO_ALLOW_UDP_PORTS"}},
      {"max-sessions", &Options::maxSessions, "最大并发接入客户端数量（1-16）", {"TESSARO_MAX_SESSIONS"}},
      {"low-mem",
       &Options::lowMem,
       "开启低内存/老设备模式（限制 GC 内存并降级高开销 RS-FEC）",
       {"TESSARO_LOW_MEM"}},
      {"mem-limit", &Options::memLimit, "覆盖软内存上限（例如 48MiB、64M）", {"TESSARO_MEM_LIMIT"}},
      {"read-spin",
       &Options::readSpin,
       "串流时忙轮询读取主机媒体：中位延迟约少 15-25 微秒，99 "
       "分位不变，每路会话多占约五分之一个处理器核心（默认关闭）",
       {"TESSARO_READ_SPIN"}},
      {"open", &Options::open, "无 GUI 环境启动时在浏览器中打开控制台", {}},
      {"ready-file", &Options::readyFile, "启动就绪后写入本地 WebUI 地址与令牌 JSON 的文件路径", {}},
      {"watch-parent", &Options::watchParent, "监控父进程存活，父进程退出时自动优雅关闭", {}},
      {"version", &Options::version, "输出内嵌版本与 Git 溯源指纹并退出", {}},
      {"selftest", &Options::selftest, "执行发版前本地无副作用冒烟自检并退出", {}},
  };
  return table;
}

// The match is exact and case-sensitive, with the dashes already removed; null means that no such
// option exists.
const OptionSpec* findOption(std::string_view name) {
  for (const auto& spec : optionTable()) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// Environment values only replace the built-in defaults; the command line is
// applied on top of the result.
Options defaultsFromEnvironment() {
  Options o;
  for (const auto& spec : optionTable()) {
    for (size_t k = 0; k < spec.env.size(); ++k) {
      const char* var = spec.env[k];
      if (auto* b = std::get_if<bool Options::*>(&spec.field)) {
        // The current value serves as the fallback, so an unset or unreadable variable leaves the
        // built-in default in place.
        o.*(*b) = envBool(var, o.*(*b));
      } else if (auto* n = std::get_if<int64_t Options::*>(&spec.field)) {
        o.*(*n) = envInt(var, o.*(*n));
      } else {
        // With TESSARO_PS5_IPS set, TESSARO_PS5_IP is ignored; it is read only when the first name
        // left the field empty.
        std::string& s = o.*std::get<std::string Options::*>(spec.field);
        // A later name only stands in for an empty earlier one.
        if (k == 0 || s.empty()) s = envString(var, s);
      }
    }
  }
  return o;
}

// Converts by the type of the member and leaves the field alone on an error. A boolean without a
// value means true; a string is stored exactly as given, even when empty.
base::Status applyValue(Options& o, const OptionSpec& spec, std::string_view value, bool hasValue) {
  if (auto* b = std::get_if<bool Options::*>(&spec.field)) {
    if (!hasValue) {
      o.*(*b) = true;
      return base::Ok();
    }
    auto parsed = parseBoolWord(value);
    if (!parsed) return base::Err(fmt::format("选项 -{} 的布尔值无效：{}", spec.name, base::Quote(value)));
    o.*(*b) = *parsed;
    return base::Ok();
  }
  if (auto* n = std::get_if<int64_t Options::*>(&spec.field)) {
    auto parsed = base::ParseInt64(value);
    if (!parsed) return base::Err(fmt::format("选项 -{} 的整数值无效：{}", spec.name, base::Quote(value)));
    o.*(*n) = *parsed;
    return base::Ok();
  }
  o.*std::get<std::string Options::*>(spec.field) = std::string(value);
  return base::Ok();
}

}  // namespace

// Walks the arguments from left to right, so a repeated option keeps its last value and an error
// in an earlier argument is reported before a later help request is seen.
base::Result<ParsedCommandLine> parseOptions(const std::vector<std::string>& args) {
  ParsedCommandLine out;
  out.options = defaultsFromEnvironment();
  size_t first = 0;
  // Only the first position names the command; the same word further on is a surplus argument.
  // Options may follow it, as in `pairing -config-dir DIR`.
  if (!args.empty() && args[0] == kPairingCommand) {
    out.options.pairing = true;
    first = 1;
  }
  for (size_t i = first; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Ends the options. Since no positional arguments exist, anything after it is an error.
    if (arg == "--") {
      if (i + 1 < args.size()) return base::Err(fmt::format("多余的参数：{}", base::Quote(args[i + 1])));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return base::Err(fmt::format("多余的参数：{}", base::Quote(arg)));
    // "-port" and "--port" both become "port"; a third dash is left in the body and rejected
    // below.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return base::Err(fmt::format("选项格式错误：{}", base::Quote(arg)));
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first equals sign, so "-name=a=b" gives the value "a=b", and "-name=" gives an
    // empty value that still counts as present.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    // Returns at once, leaving later arguments unexamined, so "-h -bogus" shows the help while
    // "-bogus -h" is an error.
    if (name == "h" || name == "help") {
      out.help = true;
      return out;
    }
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) return base::Err(fmt::format("未知选项：-{}", name));
    // Booleans never take the next argument: in "-headless false" the second word is rejected as
    // surplus. Other types take it whatever it looks like, so "-name -x" sets the name to "-x".
    if (!std::holds_alternative<bool Options::*>(spec->field) && !hasValue) {
      if (i + 1 >= args.size()) return base::Err(fmt::format("选项 -{} 缺少参数值", name));
      value = args[++i];
      hasValue = true;
    }
    if (auto st = applyValue(out.options, *spec, value, hasValue); !st) return base::Err(st.error());
  }
  return out;
}

std::string usageText() {
  std::string out =
      "用法：tessaro [选项]\n"
      "      tessaro pairing [-config-dir 目录]   显示正在运行的基站的手机配对链接、二维码与控制台地址\n\n";
  // A fresh record rather than the environment's result, so the listing shows built-in defaults
  // whatever variables are set.
  const Options defaults;
  for (const auto& spec : optionTable()) {
    std::string kind;
    std::string shownDefault;
    if (std::holds_alternative<int64_t Options::*>(spec.field)) {
      kind = " int";
    } else if (auto* s = std::get_if<std::string Options::*>(&spec.field)) {
      kind = " string";
      // Only non-empty string defaults are shown, which at present means the address of `ui-addr`.
      if (!(defaults.*(*s)).empty()) shownDefault = fmt::format("（默认 {}）", base::Quote(defaults.*(*s)));
    }
    out += fmt::format("  -{}{}\n    \t{}{}\n", spec.name, kind, spec.help, shownDefault);
    if (!spec.env.empty()) {
      std::vector<std::string> vars(spec.env.begin(), spec.env.end());
      out += fmt::format("    \t环境变量：{}\n", base::Join(vars, " 或 "));
    }
  }
  out +=
      "\n选项可用一个或两个短横线引出；取值写作 -name=value 或 -name value；"
      "布尔选项单独出现即为开启，-name=false 关闭。\n";
  return out;
}

bool runsInConsole(const std::vector<std::string>& args) {
  auto parsed = parseOptions(args);
  if (!parsed) return true;
  const Options& o = parsed->options;
  return parsed->help || o.headless || o.version || o.selftest || o.pairing;
}

}  // namespace tessaro::cmd
