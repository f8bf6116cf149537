#include "cmd/tessaro/settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "profile/presets.h"
#include "webui/startup.h"

namespace tessaro::cmd {

namespace {

constexpr int64_t kMaxSessionsGiven = 1 << 20;

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

Settings normaliseOptions(const Options& opts) {
  Settings s;
  s.configDir = trimmed(opts.configDir);
  s.logDir = trimmed(opts.logDir);
  s.readyFile = trimmed(opts.readyFile);
  s.name = trimmed(opts.name);
  s.bindInterface = trimmed(opts.bindInterface);
  s.platform = profile::ParsePlatform(opts.platform);
  s.staticPS5IPs = trimmed(opts.ps5IPs);
  s.relayPort = opts.port >= 1 && opts.port <= 65535 ? static_cast<uint16_t>(opts.port) : 0;
  s.maxSessions = static_cast<int>(std::clamp<int64_t>(opts.maxSessions, 0, kMaxSessionsGiven));
  s.lowMem = opts.lowMem;
  s.readSpin = opts.readSpin;
  s.consoleAddress = webui::parseConsoleAddress(opts.uiAddr, opts.lanUI);
  s.lanConsole = opts.lanUI;
  s.consoleToken = trimmed(opts.uiToken);
  s.consoleHostNames = opts.uiHosts;
  return s;
}

base::Status parseServiceLists(const Options& opts, Settings& settings) {
  auto tcp = profile::ParseCSVPortList(opts.allowTCPPorts);
  if (!tcp) return base::Err(fmt::format("无效 --allow-tcp-ports 参数：{}", tcp.error()));
  auto udp = profile::ParseCSVPortList(opts.allowUDPPorts);
  if (!udp) return base::Err(fmt::format("无效 --allow-udp-ports 参数：{}", udp.error()));
  settings.extraTCPPorts = std::move(*tcp);
  settings.extraUDPPorts = std::move(*udp);
  settings.servicePresets = profile::ParseCSVPresets(opts.presets);
  return base::Ok();
}

}  // namespace tessaro::cmd
