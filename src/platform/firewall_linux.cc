#include <fmt/format.h>

#include "platform/firewall.h"

// Linux distributions manage their firewalls in too many ways to check or
// change one safely from here: the rule is reported as absent (callers treat
// its state as unknown) and adding it is refused.

namespace tessaro::platform {

bool FirewallRuleCheckable() { return false; }

bool CheckFirewallRule(uint16_t port) {
  (void)port;
  return false;
}

std::optional<bool> QueryFirewallRule(uint16_t port) {
  (void)port;
  return std::nullopt;
}

base::Status AddFirewallRuleElevated(uint16_t port) {
  if (port == 0) return base::Err("无效端口号");
  base::Error unsupported =
      base::Errorf("此系统不支持自动添加防火墙规则，请在系统防火墙中放行 UDP 端口 {}", port);
  return base::Err(base::Wrapf(unsupported, "未能授予管理员权限或操作已取消："));
}

}  // namespace tessaro::platform
