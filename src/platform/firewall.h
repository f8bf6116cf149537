// The inbound firewall rule for the relay port. On Windows the system tool
// netsh shows and (elevated through the shell's "runas") adds the rule. Linux
// distributions manage their firewalls in too many ways to check or change
// one safely from here, so there the rule is reported as absent (callers
// treat its state as unknown) and adding it is refused. Stateless; safe from
// any thread; the Windows check starts a process and takes a while.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::platform {

// "Tessaro UDP <port>", the rule's name where rules are managed.
std::string FirewallRuleName(uint16_t port);

// Whether CheckFirewallRule can tell: true on Windows, false on Linux, where
// the rule's state is unknown.
bool FirewallRuleCheckable();

// Windows: whether the firewall's inbound rules let the port reach this
// program (FirewallRulesAllowPort on netsh's listing); false for port 0 and
// when netsh cannot be started, fails or does not answer within
// kFirewallCheckLimit (it is then ended). Linux: false, there is no rule this
// program could have added.
bool CheckFirewallRule(uint16_t port);
inline constexpr int kFirewallCheckLimitMs = 15000;

// The same check with "cannot tell" kept apart: nullopt for port 0, on Linux,
// and when netsh cannot be started, fails or runs out of time.
std::optional<bool> QueryFirewallRule(uint16_t port);

// "无效端口号" for port 0. Windows: starts the elevated netsh command that
// adds the rule, without waiting for it; a refused prompt or a failed start
// is "未能授予管理员权限或操作已取消：" wrapping the shell's error. Linux:
// that error for elevation not being available.
base::Status AddFirewallRuleElevated(uint16_t port);

// netsh's listing `output` shows the rule for `port`: it names the rule and
// the port number (both compared without regard to case).
bool FirewallOutputListsRule(std::string_view output, uint16_t port);

// netsh's verbose listing of inbound rules (English or Chinese labels, as
// UTF-8) lets UDP `port` reach `program`: an enabled inbound allow rule
// covers it and no enabled inbound block rule does (a block rule wins, as in
// the firewall itself: the ones Windows adds for a program whose Defender
// prompt was cancelled, for one). A rule covers it when its protocol is UDP
// or any, its local ports are any or name the port (alone, in a list or in a
// range) and its program is any or `program` (compared without regard to
// case). Disabled and outbound rules count for nothing.
bool FirewallRulesAllowPort(std::string_view output, uint16_t port, std::string_view program);

}  // namespace tessaro::platform
