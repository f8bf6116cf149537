#include "client/away_config.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "platform/files.h"

namespace tessaro::client {

namespace {

constexpr const char* kConfigDirName = "tessaro-away";
constexpr const char* kConfigFileName = "config.json";
constexpr const char* kLoopback = "127.0.0.1";
constexpr size_t kMaxConfigBytes = 1 << 20;

base::Result<uint16_t> parsePort(std::string_view text, std::string_view what) {
  auto v = base::ParseInt64(base::TrimSpace(text));
  if (!v || *v < 1 || *v > 65535) return base::Err(fmt::format("{}端口无效：{}", what, base::Quote(text)));
  return static_cast<uint16_t>(*v);
}

base::Result<network::UDPAddr> parseLocal(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.find(':') == std::string_view::npos) {
    auto port = parsePort(text, "本地");
    if (!port) return base::Err(port.error());
    return network::UDPAddr::Parse(network::JoinHostPort(kLoopback, *port)).value();
  }
  auto hp = network::SplitHostPort(text);
  if (!hp) return base::Err(fmt::format("本地地址无效：{}", base::Quote(text)));
  auto port = parsePort(std::to_string(hp->port), "本地");
  if (!port) return base::Err(port.error());
  auto addr =
      network::UDPAddr::Parse(network::JoinHostPort(hp->host.empty() ? kLoopback : hp->host, hp->port));
  if (!addr) return base::Err(fmt::format("本地地址无效：{}", base::Quote(text)));
  return *addr;
}

}  // namespace

std::string_view ForwardKindName(ForwardKind kind) {
  switch (kind) {
    case ForwardKind::TCP:
      return "tcp";
    case ForwardKind::UDP:
      return "udp";
    case ForwardKind::SOCKS:
      return "socks";
  }
  return "tcp";
}

base::Result<Forward> ParseForward(ForwardKind kind, std::string_view text) {
  Forward f;
  f.Kind = kind;
  f.Text = std::string(base::TrimSpace(text));
  if (kind == ForwardKind::SOCKS) {
    auto local = parseLocal(f.Text);
    if (!local) return base::Err(local.error());
    f.Local = *local;
    return f;
  }
  auto eq = f.Text.find('=');
  if (eq == std::string::npos) {
    return base::Err(fmt::format("转发格式应为 本地端口=主机:端口：{}", base::Quote(f.Text)));
  }
  auto local = parseLocal(std::string_view(f.Text).substr(0, eq));
  if (!local) return base::Err(local.error());
  f.Local = *local;
  std::string_view target = base::TrimSpace(std::string_view(f.Text).substr(eq + 1));
  auto hp = network::SplitHostPort(target);
  auto ip = hp ? network::ParseIP(hp->host) : std::nullopt;
  if (!hp || !ip || !ip->Is4()) {
    return base::Err(fmt::format("目标须为局域网 IPv4 地址和端口：{}", base::Quote(target)));
  }
  if (hp->port == 0) return base::Err(fmt::format("目标端口无效：{}", base::Quote(target)));
  f.TargetIPv4 = ip->String();
  f.TargetPort = hp->port;
  return f;
}

base::Result<profile::PairingPayload> CheckPairingLink(std::string_view link) {
  auto p = profile::DecodePairingURL(base::TrimSpace(link));
  if (!p) return base::Err(base::Wrapf(p.error(), "配对链接无效："));
  if (p->ID.empty() || p->Secret.empty()) return base::Err("配对链接无效：缺少基站标识或密钥");
  return *p;
}

std::string EncodeAwayConfig(const AwayConfig& cfg) {
  base::Json j = base::Json::object();
  j["link"] = cfg.Link;
  for (auto kind : {ForwardKind::TCP, ForwardKind::UDP, ForwardKind::SOCKS}) {
    base::Json list = base::Json::array();
    for (const auto& f : cfg.Forwards) {
      if (f.Kind == kind) list.push_back(f.Text);
    }
    j[std::string(ForwardKindName(kind))] = list;
  }
  return base::DumpJSON(j, 2) + "\n";
}

base::Result<AwayConfig> DecodeAwayConfig(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Err(base::Wrapf(parsed.error(), "配置文件不是有效的 JSON："));
  if (!parsed->is_object()) return base::Err("配置文件不是 JSON 对象");
  AwayConfig cfg;
  for (const auto& [key, value] : parsed->items()) {
    std::string k = base::ToLowerASCII(key);
    if (k == "link") {
      if (!value.is_string()) return base::Err("配置项 link 须为文本");
      cfg.Link = value.get<std::string>();
      if (!cfg.Link.empty()) {
        if (auto ok = CheckPairingLink(cfg.Link); !ok) return base::Err(ok.error());
      }
      continue;
    }
    ForwardKind kind;
    if (k == "tcp") {
      kind = ForwardKind::TCP;
    } else if (k == "udp") {
      kind = ForwardKind::UDP;
    } else if (k == "socks") {
      kind = ForwardKind::SOCKS;
    } else {
      continue;
    }
    if (!value.is_array()) return base::Err(fmt::format("配置项 {} 须为列表", k));
    for (const auto& item : value) {
      if (!item.is_string()) return base::Err(fmt::format("配置项 {} 的每项须为文本", k));
      auto f = ParseForward(kind, item.get<std::string>());
      if (!f) return base::Err(f.error());
      cfg.Forwards.push_back(*f);
    }
  }
  return cfg;
}

std::string DefaultAwayConfigPath() {
  std::string base = platform::EnvValue("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = platform::EnvValue("HOME");
    if (home.empty()) return "";
    base = (std::filesystem::path(home) / ".config").string();
  }
  return (std::filesystem::path(base) / kConfigDirName / kConfigFileName).string();
}

base::Result<AwayConfig> LoadAwayConfig(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return base::Err(platform::SysError("stat", path, ec.value()));
    return AwayConfig{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(platform::SysError("open", path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() > kMaxConfigBytes) return base::Err(fmt::format("配置文件过大：{}", path));
  auto cfg = DecodeAwayConfig(text);
  if (!cfg) return base::Err(base::Wrapf(cfg.error(), "{}：", path));
  return cfg;
}

base::Status SaveAwayConfig(const std::string& path, const AwayConfig& cfg) {
  auto dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = platform::MkdirAll(dir, 0700); !st) return st;
  }
  return platform::WriteFileAtomic(path, EncodeAwayConfig(cfg), 0600, ".config-");
}

}  // namespace tessaro::client
