// The support report: header lines from the snapshot, the log tail, redacted.
#include "relay/diagnostics/support_report.h"

#include <fmt/format.h>
#include <time.h>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "relay/diagnostics/health.h"
#include "relay/diagnostics/redact.h"

namespace tessaro::relay {

namespace {

constexpr size_t kLogTailLines = 400;

std::string localDateTime(base::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string onOff(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string FormatSupportReport(const SupportReportInput& in) {
  const relay::Snapshot& s = in.Snapshot;
  std::string platformName = platformDisplayName(s.Platform);

  std::string router = RouterBrandDisplayName(s.RouterBrand);
  if (!s.RouterDescription.empty()) router += " (" + SanitizeRouterModel(s.RouterDescription) + ")";
  if (!s.RouterAdminURL.empty()) router += " · " + s.RouterAdminURL;
  std::string external = "未检测到";
  if (!s.ExternalIPv4.empty()) external = s.ExternalIPv4 + (s.NATSymmetric ? " (对称 NAT)" : "");
  std::vector<std::string> hosts;
  for (const auto& h : s.DiscoveredHosts) hosts.push_back(fmt::format("{}({})", h.Name, h.IP));

  std::vector<std::string> header = {
      fmt::format("Tessaro {} 日志 ({}) · {}", platformName, s.RelayName, buildinfo::Version),
      fmt::format("导出时间：{}（时钟偏差：{}）", localDateTime(in.ExportedAt),
                  s.ClockDriftSec ? fmt::format("{:+d} 秒", *s.ClockDriftSec) : std::string("未知")),
      fmt::format("体检结论：{} · {}", s.TriageCode, s.HealthHeadline),
      fmt::format("监听端口：UDP {}（{}，运行时长 {}）", s.BoundPort, s.IsRunning ? "运行中" : "已停止",
                  FormatDurationSeconds(s.ServiceUptimeSec)),
      fmt::format("路由识别：{}", router),
      fmt::format("公网 IPv6：{}",
                  s.GlobalIPv6s.empty() ? std::string("未检测到") : base::Join(s.GlobalIPv6s, ", ")),
      fmt::format("外网 IPv4：{}（双层 NAT={}，UPnP v4/v6={}/{}，代理={}）", external, onOff(s.IsDoubleNAT),
                  onOff(s.UPnPIPv4Mapped), onOff(s.UPnPIPv6Pinhole), onOff(s.TUNProxyActive)),
      fmt::format("远程信令状态：{}", s.SignalingStatus),
      fmt::format("收到敲门：{}（时钟超窗丢弃 {}） · 打洞次数：{}", s.KnocksReceived, s.KnocksDroppedClock,
                  s.PunchesSent),
      fmt::format("局域网主机：{}", hosts.empty() ? std::string("暂无") : base::Join(hosts, ", ")),
  };
  std::string text = base::Join(header, "\n");

  std::string body;
  if (in.LogFile) {
    std::vector<std::string> lines = base::Split(base::TrimSpace(*in.LogFile), "\n");
    if (lines.size() > kLogTailLines) lines.erase(lines.begin(), lines.end() - kLogTailLines);
    body = base::Join(lines, "\n");
  }
  if (body.empty()) body = base::Join(s.Logs, "\n");
  if (!body.empty()) text += fmt::format("\n\n== {} 家庭直连运行日志 ==\n", platformName) + body;
  return redactSensitiveText(text, in.SignalURLs);
}

}  // namespace tessaro::relay
