// Health evaluation: the digest that travels to the phone, the verdict the
// console shows and the diagnostic card, with the classifiers behind them.
#include "relay/diagnostics/health.h"

#include <array>
#include <cmath>
#include <optional>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "network/address.h"
#include "profile/platform.h"
#include "profile/signal_url.h"

namespace tessaro::relay {

namespace {

constexpr int64_t kDigestVersion = 1;
constexpr int64_t kClockDriftLimitSec = 45;
constexpr size_t kRouterModelMaxChars = 40;
constexpr size_t kCardMaxChars = 280;
constexpr int64_t kSecondsPerDay = 86400;

constexpr const char* kNATUnknown = "unknown";
constexpr const char* kNATSymmetric = "symmetric";
constexpr const char* kNATCone = "cone";
constexpr const char* kNATOpen = "open";
constexpr const char* kWANCGNAT = "cgnat";
constexpr const char* kWANPrivate = "private";
constexpr const char* kWANPublic = "public";
constexpr const char* kWANUnknown = "unknown";

constexpr const char* kSignalDisabled = "disabled";
constexpr const char* kSignalUnreachable = "unreachable";
constexpr const char* kSignalRateLimited = "rateLimited";
constexpr const char* kSignalReconnecting = "reconnecting";
constexpr const char* kSignalReady = "ready";

struct brandRule {
  const char* needle;
  const char* brand;
};
// Model texts are searched in this order; the first hit decides.
constexpr brandRule kBrandByModel[] = {
    {"xiaomi", "xiaomi"},
    {"miwifi", "xiaomi"},
    {"redmi", "xiaomi"},
    {"huawei", "huawei"},
    {"honor", "huawei"},
    {"zte", "zte"},
    {"tp-link", "tplink"},
    {"tplink", "tplink"},
    {"archer", "tplink"},
    {"mercury", "tplink"},
    {"fast", "tplink"},
    {"asus", "asus"},
    {"rt-", "asus"},
    {"tuf", "asus"},
    {"rog", "asus"},
    {"openwrt", "openwrt"},
    {"immortalwrt", "openwrt"},
    {"istoreos", "openwrt"},
    {"lede", "openwrt"},
    {"padavan", "openwrt"},
};
// The LAN prefixes that each brand's firmware hands out by default.
constexpr brandRule kBrandByPrefix[] = {
    {"192.168.3", "huawei"}, {"192.168.5", "zte"},     {"192.168.0", "tplink"},
    {"192.168.1", "tplink"}, {"192.168.31", "xiaomi"}, {"192.168.50", "asus"},
};

std::optional<std::array<uint8_t, 4>> ipv4Octets(std::string_view text) {
  auto ip = network::ParseIP(base::TrimSpace(text));
  if (!ip) return std::nullopt;
  return ip->To4();
}

bool isPrivateOrLocal(const std::array<uint8_t, 4>& b) {
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
         b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

std::string natKind(bool hasExternal, bool symmetric, bool doubleNAT, bool upnpMapped) {
  if (!hasExternal) return kNATUnknown;
  if (symmetric) return kNATSymmetric;
  if (doubleNAT || !upnpMapped) return kNATCone;
  return kNATOpen;
}

std::string channelLabel(const protocol::HealthDigest& d) {
  if (d.IPv6Count > 0 && d.UPnPV4) return "IPv6 + UPnP 双通道";
  if (d.IPv6Count > 0) return "IPv6 直连通道";
  if (d.UPnPV4) return "UPnP 直连通道";
  return "直连通道";
}

HealthVerdict verdict(const char* tier, std::string headline, std::string summary, const char* scenario,
                      const char* code) {
  return HealthVerdict{tier, std::move(headline), std::move(summary), scenario, code, "", ""};
}

bool reachabilityAtRisk(const protocol::HealthDigest& d) {
  if (d.IPv6Count != 0) return false;
  bool openCone = !d.DoubleNAT && d.NAT == kNATCone && d.WANKind == kWANPublic;
  return d.DoubleNAT || d.NAT == kNATSymmetric || d.WANKind == kWANCGNAT || d.WANKind == kWANPrivate ||
         (!d.UPnPV4 && !openCone);
}

HealthVerdict pickVerdict(const Snapshot& s, const protocol::HealthDigest& d, bool k, bool a) {
  if (!s.IsRunning) {
    return verdict(kTierBlocked, "家庭直连已暂停", "开启后，出门用手机流量也能连回家玩 PS5",
                   "localHostBlocker", "#RELAY_STOPPED");
  }
  if (!base::TrimSpace(s.LastError).empty()) {
    return verdict(kTierBlocked, "连接遇到一点问题", s.LastError, "localHostBlocker", "#RELAY_HOST_ERROR");
  }
  if (d.SignalingState == kSignalUnreachable && d.IPv6Count == 0) {
    return verdict(kTierBlocked, "暂无法连接打洞服务且无 IPv6", "请检查本机网络连接，或临时关闭代理后点刷新",
                   "mobileCellularOrSignalingBlocked", "#RELAY_SIGNAL_UNREACHABLE");
  }
  if (k && !a) {
    return verdict(kTierActionNeeded, "还差一步即可使用", "需要放行系统网络权限后，出门才能连回家",
                   "localHostBlocker", "#RELAY_HOST_FIREWALL");
  }
  if (d.PS5Count == 0) {
    return verdict(kTierActionNeeded, "还没找到家里的 PS5",
                   "PS5 可能未开遥控游玩，或与这台设备不在同一路由器下", "crossSubnetNoPS5",
                   "#RELAY_CROSS_SUBNET_NO_PS5");
  }
  if (d.TUNActive) {
    return verdict(kTierAdvisory, "本地已就绪，代理软件可能拦截 5G 连入",
                   "检测到 VPN / 代理软件运行中，若出门连不上请开启「绕过局域网」", "localHostBlocker",
                   "#RELAY_HOST_TUN_PROXY");
  }
  if (d.ClockDriftSec &&
      (*d.ClockDriftSec < -kClockDriftLimitSec || *d.ClockDriftSec > kClockDriftLimitSec)) {
    return verdict(
        kTierAdvisory, "本机系统时间偏差较大，建议同步时间",
        fmt::format("本机时钟与网络时间相差约 {} 秒，建议在系统设置同步时间以确保秒连", *d.ClockDriftSec),
        "localHostBlocker", "#RELAY_CLOCK_DRIFT");
  }
  if (reachabilityAtRisk(d)) {
    if (d.DoubleNAT && d.WANKind == kWANPrivate) {
      return verdict(kTierAdvisory, "本地已就绪，但家里两层路由可能拦住 5G",
                     "检测到光猫与路由器双层结构且无公网 IPv6，建议花 2 分钟按指引开启 IPv6",
                     "doubleNATNoIPv6", "#RELAY_NO_V6_DOUBLE_NAT");
    }
    if (d.WANKind == kWANCGNAT || d.NAT == kNATSymmetric || d.DoubleNAT) {
      return verdict(kTierAdvisory, "本地已就绪，但家里网络可能拦住 5G",
                     "未检测到公网 IPv6 且外网呈共享/对称受限状态，建议花 2 分钟开启路由器 IPv6",
                     "cgnatSymmetricNoIPv6", "#RELAY_NO_V6_SYMMETRIC");
    }
    return verdict(kTierAdvisory, "本地已就绪，建议开启 IPv6 或 UPnP",
                   "当前未检测到公网 IPv6 且 UPnP 未通，部分 5G 网络下可能难以直连", "doubleNATNoIPv6",
                   "#RELAY_NO_V6_NO_UPNP");
  }
  if (d.SignalingState == kSignalReconnecting || d.SignalingState == kSignalRateLimited) {
    return verdict(kTierAdvisory, "本地已就绪，打洞信令正在重连",
                   "若家里没有公网 IPv6，信令波动可能影响 5G 穿透，可点刷新或检查网络",
                   "mobileCellularOrSignalingBlocked", "#RELAY_SIGNAL_UNSTABLE");
  }
  return verdict(kTierGreat, "已就绪，出门随时可连",
                 fmt::format("{} · 已找到 {} 台 PS5", channelLabel(d), d.PS5Count), "", "#RELAY_OK");
}

bool snapshotSignalingOff(const Snapshot& s) {
  return base::EqualFoldASCII(base::TrimSpace(s.SignalURL), "off");
}

std::string snapshotSignalingState(const Snapshot& s) {
  return ClassifySignalingState(s.SignalingStatus, snapshotSignalingOff(s));
}

// "已通" for a UPnP mapping, with the protocol for the others.
std::string mappingCardText(const Snapshot& s) {
  if (!s.UPnPIPv4Mapped) return "未通";
  if (s.PortMappingProtocol.empty() || s.PortMappingProtocol == "UPnP") return "已通";
  return "已通(" + s.PortMappingProtocol + ")";
}

}  // namespace

std::string WANIPv4Kind(std::string_view address) {
  std::string_view a = base::TrimSpace(address);
  if (a.empty()) return kWANUnknown;
  auto b = ipv4Octets(a);
  if (!b) return kWANUnknown;
  if (network::IsCGNATIPv4(a)) return kWANCGNAT;
  if (isPrivateOrLocal(*b)) return kWANPrivate;
  return kWANPublic;
}

bool DoubleNATFromFacts(std::string_view routerWAN, bool routerWANHidden, std::string_view stunIP) {
  routerWAN = base::TrimSpace(routerWAN);
  stunIP = base::TrimSpace(stunIP);
  if (!routerWAN.empty()) {
    return network::IsNonPublicIPv4(routerWAN) || (!stunIP.empty() && stunIP != routerWAN);
  }
  return routerWANHidden && WANIPv4Kind(stunIP) == kWANPublic;
}

std::string LANSubnet24(std::string_view address) {
  auto b = ipv4Octets(address);
  if (!b) return "";
  return fmt::format("{}.{}.{}", (*b)[0], (*b)[1], (*b)[2]);
}

std::string IPv6Prefix16(std::string_view address) {
  std::string_view a = base::TrimSpace(address);
  if (auto pct = a.find('%'); pct != std::string_view::npos) a = a.substr(0, pct);
  if (a.find(':') == std::string_view::npos) return "";
  auto ip = network::ParseIP(a);
  if (!ip || ip->Is4()) return "";
  const auto& b = ip->Bytes16();
  return fmt::format("{:x}", (unsigned(b[0]) << 8) | b[1]);
}

std::string SanitizeRouterModel(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::string out;
  bool inSpace = false;
  for (size_t i = 0; i < t.size();) {
    size_t start = i;
    uint32_t r = base::DecodeRune(t, i);
    bool space = r == ' ' || r == '\t' || r == '\n' || r == '\r' || r == '\v' || r == '\f' || r == 0x85 ||
                 r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
                 r == 0x202F || r == 0x205F || r == 0x3000;
    if (space) {
      if (!inSpace) out += ' ';
      inSpace = true;
      continue;
    }
    inSpace = false;
    out.append(t.substr(start, i - start));
  }
  return base::TruncateRunes(out, kRouterModelMaxChars);
}

std::string InferRouterBrand(std::string_view description, std::string_view lanPrefix24) {
  std::string lower = base::ToLowerASCII(base::TrimSpace(description));
  for (const auto& rule : kBrandByModel) {
    if (base::Contains(lower, rule.needle)) return rule.brand;
  }
  std::string_view prefix = base::TrimSpace(lanPrefix24);
  for (const auto& rule : kBrandByPrefix) {
    if (prefix == rule.needle) return rule.brand;
  }
  return "other";
}

std::string ClassifySignalingState(std::string_view statusLabel, bool disabled) {
  if (disabled) return kSignalDisabled;
  std::string label = base::ToLowerASCII(base::TrimSpace(statusLabel));
  // What the transports and the relay really say: a setting that gives no
  // transport (its message may mention "关闭"), and a server that gave no
  // answer at all.
  if (base::Contains(label, "配置无效") || base::Contains(label, "初始化失败")) return kSignalUnreachable;
  if (label.empty() || base::Contains(label, "未配置") || base::Contains(label, "关闭"))
    return kSignalDisabled;
  if (base::Contains(label, "不可达")) return kSignalUnreachable;
  if (base::Contains(label, "限流")) return kSignalRateLimited;
  if (base::Contains(label, "重连")) return kSignalReconnecting;
  return kSignalReady;
}

std::string MaskIPv4ForCard(std::string_view address) {
  auto b = ipv4Octets(address);
  if (!b) return "无";
  if (isPrivateOrLocal(*b)) return fmt::format("{}.{}.{}.*", (*b)[0], (*b)[1], (*b)[2]);
  return fmt::format("{}.{}.*.*", (*b)[0], (*b)[1]);
}

std::string RouterAdminURLFromSubnet(std::string_view lanPrefix24) {
  std::string_view p = base::TrimSpace(lanPrefix24);
  if (p.empty()) return "";
  return "http://" + std::string(p) + ".1";
}

std::string RouterBrandDisplayName(std::string_view brand) {
  std::string_view b = base::TrimSpace(brand);
  if (b == "huawei") return "华为/荣耀";
  if (b == "tplink") return "TP-Link/水星";
  if (b == "xiaomi") return "小米/Redmi";
  if (b == "zte") return "中兴";
  if (b == "asus") return "华硕";
  if (b == "openwrt") return "OpenWrt/软路由";
  return "路由器/光猫";
}

std::string FormatDuration(base::Duration d) {
  return FormatDurationSeconds(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string FormatDurationSeconds(int64_t s) {
  if (s < 0) s = 0;
  std::string clock =
      fmt::format("{:02d}:{:02d}:{:02d}", (s % kSecondsPerDay) / 3600, (s % 3600) / 60, s % 60);
  if (s >= kSecondsPerDay) return fmt::format("{} 天 {}", s / kSecondsPerDay, clock);
  return clock;
}

std::string HostStateLabel(std::string_view state) {
  if (state == discovery::kStateReady) return "开机";
  if (state == discovery::kStateStandby) return "休眠";
  return "未知";
}

std::string PlatformAbbreviation(std::string_view platform) {
  std::string p = profile::ParsePlatform(platform);
  if (p == profile::kPlatformWindows) return "win";
  if (p == profile::kPlatformAndroid) return "and";
  if (p == profile::kPlatformLinux) return "lin";
  if (p == profile::kPlatformMac || p == profile::kPlatformNAS || p == profile::kPlatformIOS ||
      p == profile::kPlatformBox) {
    return p;
  }
  return "";
}

protocol::HealthDigest DeriveHealthDigest(const Snapshot& s) {
  DigestFacts f;
  f.Platform = s.Platform;
  f.AppVersion = buildinfo::Version;
  f.UptimeSec = s.ServiceUptimeSec;
  f.GlobalIPv6s = s.GlobalIPv6s;
  f.LANIPv4 = s.LANIPv4;
  f.ExternalIPv4 = s.ExternalIPv4;
  f.RouterWANIPv4 = s.RouterWANIPv4;
  f.NATSymmetric = s.NATSymmetric;
  f.DoubleNAT = s.IsDoubleNAT;
  f.UPnPIPv4Mapped = s.UPnPIPv4Mapped;
  f.UPnPIPv6Pinhole = s.UPnPIPv6Pinhole;
  f.TUNProxyActive = s.TUNProxyActive;
  f.RouterDescription = s.RouterDescription;
  f.ClockDriftSec = s.ClockDriftSec;
  f.SignalingStatus = s.SignalingStatus;
  f.SignalingDisabled = snapshotSignalingOff(s);
  f.KnocksReceived = s.KnocksReceived;
  f.KnocksDroppedClock = s.KnocksDroppedClock;
  f.PunchesSent = s.PunchesSent;
  for (const auto& h : s.DiscoveredHosts) f.ConsoleStates.push_back(h.State);
  return BuildHealthDigest(f);
}

HealthVerdict EvaluateHealth(const Snapshot& s, bool firewallKnown, bool firewallAllowed) {
  protocol::HealthDigest d = s.Health ? *s.Health : DeriveHealthDigest(s);
  HealthVerdict v = pickVerdict(s, d, firewallKnown, firewallAllowed);
  std::string prefix = LANSubnet24(s.LANIPv4);
  v.RouterBrand = !s.RouterBrand.empty() ? s.RouterBrand : InferRouterBrand(s.RouterDescription, prefix);
  v.RouterAdminURL = !s.RouterAdminURL.empty() ? s.RouterAdminURL : RouterAdminURLFromSubnet(prefix);
  return v;
}

void ApplyHealthVerdict(Snapshot& s, const HealthVerdict& v) {
  s.HealthTier = v.Tier;
  s.HealthHeadline = v.Headline;
  s.HealthSummary = v.Summary;
  s.TriageScenario = v.Scenario;
  s.TriageCode = v.Code;
  s.RouterBrand = v.RouterBrand;
  s.RouterAdminURL = v.RouterAdminURL;
}

std::string FormatCompactDiagnosticCard(const Snapshot& s, bool firewallKnown, bool firewallAllowed) {
  HealthVerdict v = EvaluateHealth(s, firewallKnown, firewallAllowed);
  std::string consoles = s.DiscoveredHosts.empty()
                             ? std::string("0台")
                             : fmt::format("{}台({})", s.DiscoveredHosts.size(),
                                           HostStateLabel(s.DiscoveredHosts.front().State));
  std::string firewall = firewallKnown ? (firewallAllowed ? "已放行" : "未放行") : "正常";
  std::string ipv6 = "0";
  if (!s.GlobalIPv6s.empty()) {
    std::string p = IPv6Prefix16(s.GlobalIPv6s.front());
    ipv6 = p.empty() ? fmt::format("{}", s.GlobalIPv6s.size())
                     : fmt::format("{}({}:*)", s.GlobalIPv6s.size(), p);
  }
  std::string ipv4 = MaskIPv4ForCard(s.ExternalIPv4);
  if (s.NATSymmetric && !s.ExternalIPv4.empty()) ipv4 += "(对称)";
  std::string router = RouterBrandDisplayName(v.RouterBrand);
  std::string prefix = LANSubnet24(s.LANIPv4);
  if (!prefix.empty()) router += "(" + prefix + ".*)";
  std::string clock = s.ClockDriftSec ? fmt::format("{:+d}s", *s.ClockDriftSec) : std::string("未测");
  std::string card = fmt::format(
      "[Tessaro诊断] {}\n结论:{}\n基站:{} "
      "{}|在线{}|PS5:{}|防火墙:{}|代理:{}\n网络:IPv6={}|IPv4={}|双层={}|UPnP={}|路由={}\n"
      "信令:{}|收敲门={}(时钟丢{})|打洞={}|时钟={}",
      v.Code, v.Headline, platformDisplayName(s.Platform), buildinfo::Version,
      FormatDurationSeconds(s.ServiceUptimeSec), consoles, firewall, s.TUNProxyActive ? "开" : "关", ipv6,
      ipv4, s.IsDoubleNAT ? "是" : "否", mappingCardText(s), router, snapshotSignalingState(s),
      s.KnocksReceived, s.KnocksDroppedClock, s.PunchesSent, clock);
  if (base::RuneCount(card) > kCardMaxChars) card = base::TruncateRunes(card, kCardMaxChars - 1) + "…";
  return card;
}

protocol::HealthDigest BuildHealthDigest(const DigestFacts& f) {
  protocol::HealthDigest d;
  d.Version = kDigestVersion;
  d.Platform = PlatformAbbreviation(f.Platform);
  d.AppVersion = f.AppVersion;
  d.UptimeSec = f.UptimeSec;
  d.IPv6Count = static_cast<int64_t>(f.GlobalIPv6s.size());
  if (!f.GlobalIPv6s.empty()) d.IPv6Prefix = IPv6Prefix16(f.GlobalIPv6s.front());
  d.NAT = natKind(!f.ExternalIPv4.empty(), f.NATSymmetric, f.DoubleNAT, f.UPnPIPv4Mapped);
  d.DoubleNAT = f.DoubleNAT;
  d.UPnPV4 = f.UPnPIPv4Mapped;
  d.UPnPV6 = f.UPnPIPv6Pinhole;
  d.TUNActive = f.TUNProxyActive;
  d.WANKind = WANIPv4Kind(!f.RouterWANIPv4.empty() ? f.RouterWANIPv4 : f.ExternalIPv4);
  d.LANSubnet = LANSubnet24(f.LANIPv4);
  d.RouterBrand = InferRouterBrand(f.RouterDescription, d.LANSubnet);
  d.RouterModel = SanitizeRouterModel(f.RouterDescription);
  if (f.FirewallKnown) d.FirewallOK = f.FirewallAllowed;
  d.ClockDriftSec = f.ClockDriftSec;
  d.SignalingState = ClassifySignalingState(f.SignalingStatus, f.SignalingDisabled);
  d.KnocksReceived = static_cast<int64_t>(f.KnocksReceived);
  d.KnocksDroppedClock = static_cast<int64_t>(f.KnocksDroppedClock);
  d.PunchesSent = static_cast<int64_t>(f.PunchesSent);
  d.PS5Count = static_cast<int64_t>(f.ConsoleStates.size());
  d.PS5States = f.ConsoleStates;
  d.CapturedAt = static_cast<double>(base::UnixSeconds());
  return d;
}

std::string platformDisplayName(const std::string& token) {
  std::string p = profile::ParsePlatform(token);
  if (p == "mac") return "Mac";
  if (p == "nas") return "NAS / Docker";
  if (p == "box") return "直连盒";
  if (p == "ios") return "iPhone";
  if (p == "linux") return "Linux";
  if (p == "android") return "Android";
  return "Windows";
}

}  // namespace tessaro::relay
