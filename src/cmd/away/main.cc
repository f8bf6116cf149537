// tessaro-away: reach the services of a home network through its base
// station from anywhere, on the same protocol as the phone app. Commands:
// pair (store the pairing link), up (hold the session and the forwards),
// status, consoles and wake (ask a running `up` through its control socket).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "client/away_config.h"
#include "client/control.h"
#include "client/forwards.h"
#include "client/qr_image.h"
#include "client/uplink.h"
#include "network/address.h"
#include "network/stun.h"

namespace {

using namespace tessaro;
using namespace std::chrono_literals;

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr auto kControlTimeout = 15s;

struct Option {
  const char* name;
  const char* type;
  const char* def;
  const char* help;
};

const std::vector<Option>& options() {
  static const std::vector<Option> opts = {
      {"--tcp", "LOCAL=HOST:PORT", "",
       "up：本地 TCP 端口转发到局域网主机的端口，每个连接一条 TCP 流（可重复）"},
      {"--udp", "LOCAL=HOST:PORT", "", "up：本地 UDP 端口经 UDP 隧道转发到局域网主机（可重复）"},
      {"--socks", "LOCAL", "", "up：本地 SOCKS5 代理（CONNECT），目标须为局域网 IPv4 地址"},
      {"--save", "布尔", "false", "up：把命令行给出的转发存入配置，以后的 up 也会打开"},
      {"--stun", "HOST:PORT,...", "", "敲门前询问本机外网地址的 STUN 服务器（默认同基站）"},
      {"--qr", "FILE.png", "", "pair：从控制台二维码图片读取配对链接"},
      {"--regist-key", "文本", "", "wake：主机的远程游玩注册凭据"},
      {"--json", "布尔", "false", "status、consoles：输出 JSON"},
      {"--config", "文件", "", "配置文件（默认 $XDG_CONFIG_HOME/tessaro-away/config.json）"},
      {"--control", "文件", "", "控制套接字（默认 $XDG_RUNTIME_DIR/tessaro-away.sock）"},
      {"-h, --help", "", "", "显示本帮助"},
  };
  return opts;
}

void printHelp(FILE* out) {
  std::fprintf(out,
               "用法：tessaro-away 命令 [选项]\n\n"
               "| 命令 | 作用 |\n|---|---|\n"
               "| `pair LINK` | 保存基站的配对链接（bellwyn://relay?d=…） |\n"
               "| `pair --qr FILE.png` | 从控制台二维码图片保存配对链接 |\n"
               "| `up` | 连接基站并保持会话，打开转发 |\n"
               "| `status` | 会话、路径、往返时间、流量与转发 |\n"
               "| `consoles` | 基站发现的主机 |\n"
               "| `wake IP` | 经基站唤醒主机 |\n\n"
               "| 选项 | 类型 | 默认 | 说明 |\n|---|---|---|---|\n");
  for (const auto& o : options()) {
    std::fprintf(out, "| `%s` | %s | %s | %s |\n", o.name, o.type, o.def, o.help);
  }
  std::fprintf(out,
               "\nLOCAL 为端口（只监听 127.0.0.1）或 IP:端口，例如 --tcp 2222=192.168.1.10:22、"
               "--socks 127.0.0.1:1080。\n");
}

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::vector<std::string> tcp, udp, socks;
  std::string stun, qr, registKey, config, control;
  bool save = false, json = false, help = false;
};

bool parseBool(const std::string& v, bool& out) {
  std::string s = base::ToLowerASCII(base::TrimSpace(v));
  if (s == "1" || s == "true" || s == "yes" || s == "on") {
    out = true;
  } else if (s == "0" || s == "false" || s == "no" || s == "off") {
    out = false;
  } else {
    return false;
  }
  return true;
}

bool parseArgs(int argc, char** argv, Args& a, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      a.help = true;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      auto take = [&]() -> std::optional<std::string> {
        if (value) return value;
        if (i + 1 >= argc) return std::nullopt;
        return std::string(argv[++i]);
      };
      bool* flag = name == "save" ? &a.save : name == "json" ? &a.json : nullptr;
      if (flag != nullptr) {
        if (value && !parseBool(*value, *flag)) {
          err = "选项 --" + name + " 的值无效：" + base::Quote(*value);
          return false;
        }
        if (!value) *flag = true;
        continue;
      }
      std::string* single = name == "stun"         ? &a.stun
                            : name == "qr"         ? &a.qr
                            : name == "regist-key" ? &a.registKey
                            : name == "config"     ? &a.config
                            : name == "control"    ? &a.control
                                                   : nullptr;
      std::vector<std::string>* list = name == "tcp"     ? &a.tcp
                                       : name == "udp"   ? &a.udp
                                       : name == "socks" ? &a.socks
                                                         : nullptr;
      if (single == nullptr && list == nullptr) {
        err = "未知选项：" + arg;
        return false;
      }
      auto v = take();
      if (!v) {
        err = "选项 --" + name + " 缺少值";
        return false;
      }
      if (single != nullptr) *single = *v;
      if (list != nullptr) list->push_back(*v);
      continue;
    }
    if (a.command.empty()) {
      a.command = arg;
    } else {
      a.positional.push_back(arg);
    }
  }
  return true;
}

int usageError(const std::string& err) {
  std::fprintf(stderr, "tessaro-away：%s\n\n", err.c_str());
  printHelp(stderr);
  return kExitUsage;
}

int fail(const std::string& err) {
  std::fprintf(stderr, "tessaro-away：%s\n", err.c_str());
  return kExitFailed;
}

std::mutex gLogMu;
void logLine(const std::string& line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(gLogMu);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

std::string configPath(const Args& a) {
  return a.config.empty() ? client::DefaultAwayConfigPath() : a.config;
}

int runPair(const Args& a) {
  std::string link;
  if (!a.qr.empty()) {
    if (!a.positional.empty()) return usageError("pair 只接受链接或 --qr 之一");
    auto text = client::ReadQRCodeFromPNG(a.qr);
    if (!text) return fail(text.error().Message());
    link = *text;
  } else {
    if (a.positional.size() != 1) return usageError("pair 需要一个配对链接");
    link = a.positional[0];
  }
  auto payload = client::CheckPairingLink(link);
  if (!payload) return fail(payload.error().Message());
  std::string path = configPath(a);
  if (path.empty()) return fail("不知道配置文件放在哪里：请设置 HOME 或使用 --config");
  auto cfg = client::LoadAwayConfig(path);
  if (!cfg) return fail(cfg.error().Message());
  cfg->Link = std::string(base::TrimSpace(link));
  if (auto st = client::SaveAwayConfig(path, *cfg); !st) return fail(st.error().Message());
  std::printf("已与基站 %s 配对（%zu 个地址），配置已保存到 %s\n", base::Quote(payload->Name).c_str(),
              payload->Endpoints.size(), path.c_str());
  return kExitOK;
}

std::atomic<bool> gStop{false};
void onStopSignal(int) { gStop = true; }

std::vector<network::HostPort> stunServers(const Args& a) {
  if (a.stun.empty()) return network::ConfiguredSTUNServers();
  std::vector<network::HostPort> out;
  for (const auto& s : base::Split(a.stun, ",")) {
    if (auto hp = network::SplitHostPort(base::TrimSpace(s)); hp && hp->port != 0) out.push_back(*hp);
  }
  return out;
}

std::string handleControl(client::Uplink& up, client::Forwards& fw, const client::ControlRequest& req) {
  using Kind = client::ControlRequest::Kind;
  base::Json out = base::Json::object();
  if (req.What == Kind::Status) {
    out["ok"] = true;
    out["session"] = up.Status();
    out["forwards"] = fw.Status();
    return base::DumpJSON(out);
  }
  auto conn = up.Current();
  if (!conn) {
    out["ok"] = false;
    out["error"] = "尚未连上基站";
    return base::DumpJSON(out);
  }
  if (req.What == Kind::Consoles) {
    auto r = conn->client->Request(client::kControlConsoleList, {}, client::kControlConsoleListReply, 5s);
    auto list =
        r ? base::ParseJSON(std::string(r->begin(), r->end())) : base::Result<base::Json>(base::Err("x"));
    if (!r || !list || !list->is_array()) {
      out["ok"] = false;
      out["error"] = "基站没有回复主机列表";
    } else {
      out["ok"] = true;
      out["consoles"] = *list;
    }
    return base::DumpJSON(out);
  }
  base::Json body = {{"ip", req.IP}, {"hostID", ""}, {"registKey", req.RegistKey}};
  std::string text = base::DumpJSON(body);
  auto r = conn->client->Request(
      3, base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 4, 12s);
  if (!r) {
    out["ok"] = false;
    out["error"] = "基站没有回复唤醒请求";
    return base::DumpJSON(out);
  }
  auto reply = base::ParseJSON(std::string(r->begin(), r->end()));
  out["ok"] = reply && base::GetBool(*reply, "ok").value_or(false);
  if (reply) base::SetIfNotEmpty(out, "error", base::GetString(*reply, "error").value_or(""));
  return base::DumpJSON(out);
}

int runUp(const Args& a) {
  if (!a.positional.empty()) return usageError("up 不接受参数：" + a.positional[0]);
  std::string path = configPath(a);
  if (path.empty()) return fail("不知道配置文件放在哪里：请设置 HOME 或使用 --config");
  auto cfg = client::LoadAwayConfig(path);
  if (!cfg) return fail(cfg.error().Message());
  if (cfg->Link.empty()) return fail("尚未配对：请先运行 tessaro-away pair LINK");
  auto link = client::CheckPairingLink(cfg->Link);
  if (!link) return fail(link.error().Message());
  std::vector<client::Forward> given;
  auto add = [&](client::ForwardKind kind,
                 const std::vector<std::string>& texts) -> std::optional<std::string> {
    for (const auto& s : texts) {
      auto f = client::ParseForward(kind, s);
      if (!f) return "--" + std::string(client::ForwardKindName(kind)) + " " + s + "：" + f.error().Message();
      given.push_back(*f);
    }
    return std::nullopt;
  };
  for (auto [kind, texts] :
       {std::pair{client::ForwardKind::TCP, &a.tcp}, std::pair{client::ForwardKind::UDP, &a.udp},
        std::pair{client::ForwardKind::SOCKS, &a.socks}}) {
    if (auto err = add(kind, *texts)) return usageError(*err);
  }
  std::vector<client::Forward> all = cfg->Forwards;
  for (const auto& f : given) {
    bool known = false;
    for (const auto& c : all) known = known || (c.Kind == f.Kind && c.Local == f.Local);
    if (known) return fail("本地地址 " + f.Local.String() + " 已在配置的转发中");
    all.push_back(f);
  }

  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, onStopSignal);
  ::signal(SIGTERM, onStopSignal);
  ::signal(SIGHUP, onStopSignal);

  client::UplinkOptions uo;
  uo.STUNServers = stunServers(a);
  uo.Log = logLine;
  client::Uplink up(*link, uo);
  client::Forwards fw(up, logLine);
  if (auto st = fw.Start(all); !st) return fail(st.error().Message());
  client::ControlServer control;
  std::string controlPath = a.control.empty() ? client::DefaultControlSocketPath(path) : a.control;
  if (auto st = control.Start(controlPath,
                              [&](const client::ControlRequest& r) { return handleControl(up, fw, r); });
      !st) {
    fw.Stop();
    return fail(st.error().Message());
  }
  if (a.save && !given.empty()) {
    auto fresh = *cfg;
    fresh.Forwards = all;
    if (auto st = client::SaveAwayConfig(path, fresh); !st)
      logLine("转发未能存入配置：" + st.error().Message());
  }
  logLine(fmt::format("正在连接基站 {}…（控制套接字 {}）", link->Name, controlPath));
  up.Start();
  std::string lastError;
  while (!gStop) {
    ::usleep(200 * 1000);
    auto st = up.Status();
    std::string err = st.value("lastError", "");
    if (!err.empty() && err != lastError) logLine(err);
    lastError = err;
  }
  logLine("正在停止…");
  control.Stop();
  fw.Stop();
  up.Stop();
  return kExitOK;
}

std::string controlPathOf(const Args& a) {
  return a.control.empty() ? client::DefaultControlSocketPath(configPath(a)) : a.control;
}

base::Result<base::Json> ask(const Args& a, const std::string& line) {
  auto answer = client::ControlCall(controlPathOf(a), line, kControlTimeout);
  if (!answer) return base::Err("没有正在运行的 tessaro-away up（" + answer.error().Message() + "）");
  auto j = base::ParseJSON(*answer);
  if (!j || !j->is_object()) return base::Err("控制套接字的回答无法读取");
  return *j;
}

int runStatus(const Args& a) {
  auto j = ask(a, "status");
  if (!j) return fail(j.error().Message());
  if (a.json) {
    std::printf("%s\n", base::DumpJSON(*j).c_str());
    return kExitOK;
  }
  const auto& s = (*j)["session"];
  std::printf("基站：%s\n", s.value("baseStation", "").c_str());
  if (s.value("state", "") == "connected") {
    std::printf("会话：已连接，路径 %s，往返 %d ms，已持续 %lld 秒\n", s.value("path", "").c_str(),
                s.value("rttMs", 0), static_cast<long long>(s.value("sinceSec", 0LL)));
    std::printf("地址：本机 %s → 基站 %s\n", s.value("local", "").c_str(), s.value("relay", "").c_str());
  } else {
    std::printf("会话：正在寻找基站%s\n",
                s.contains("lastError") ? ("（" + s.value("lastError", "") + "）").c_str() : "");
  }
  std::printf("流量：上行 %llu 字节，下行 %llu 字节；重连 %llu 次\n",
              static_cast<unsigned long long>(s.value("bytesUp", 0ULL)),
              static_cast<unsigned long long>(s.value("bytesDown", 0ULL)),
              static_cast<unsigned long long>(s.value("reconnects", 0ULL)));
  for (const auto& f : (*j)["forwards"]) {
    std::printf("转发：%s %s（监听 %s，活动 %llu，累计 %llu，被拒 %llu）\n", f.value("kind", "").c_str(),
                f.value("forward", "").c_str(), f.value("listen", "").c_str(),
                static_cast<unsigned long long>(f.value("open", 0ULL)),
                static_cast<unsigned long long>(f.value("total", 0ULL)),
                static_cast<unsigned long long>(f.value("refused", 0ULL)));
  }
  return kExitOK;
}

int runConsoles(const Args& a) {
  auto j = ask(a, "consoles");
  if (!j) return fail(j.error().Message());
  if (!j->value("ok", false)) return fail(j->value("error", "基站没有回复"));
  if (a.json) {
    std::printf("%s\n", base::DumpJSON((*j)["consoles"]).c_str());
    return kExitOK;
  }
  if ((*j)["consoles"].empty()) std::printf("基站没有发现主机\n");
  for (const auto& c : (*j)["consoles"]) {
    std::printf("%s\t%s\t%s\t%s\n", c.value("ip", "").c_str(), c.value("name", "").c_str(),
                c.value("kind", "").c_str(), c.value("state", "").c_str());
  }
  return kExitOK;
}

int runWake(const Args& a) {
  if (a.positional.size() != 1) return usageError("wake 需要主机的 IPv4 地址");
  std::string line = "wake " + a.positional[0];
  if (!a.registKey.empty()) line += " " + a.registKey;
  if (auto parsed = client::ParseControlRequest(line); !parsed) return usageError(parsed.error().Message());
  auto j = ask(a, line);
  if (!j) return fail(j.error().Message());
  if (!j->value("ok", false)) return fail("唤醒失败：" + j->value("error", ""));
  std::printf("已请求基站唤醒 %s\n", a.positional[0].c_str());
  return kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  std::string err;
  if (!parseArgs(argc, argv, a, err)) return usageError(err);
  if (a.help || a.command == "help") {
    printHelp(stdout);
    return kExitOK;
  }
  if (a.command == "pair") return runPair(a);
  if (a.command == "up") return runUp(a);
  if (a.command == "status") return runStatus(a);
  if (a.command == "consoles") return runConsoles(a);
  if (a.command == "wake") return runWake(a);
  if (a.command == "version") {
    std::printf("%s\n", buildinfo::RecordJSON().c_str());
    return kExitOK;
  }
  if (a.command.empty()) return usageError("缺少命令");
  return usageError("未知命令：" + a.command);
}
