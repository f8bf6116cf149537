// The inbound firewall rule for the relay port. Linux distributions manage
// their firewalls in too many ways to check or change one safely from here,
// so the rule is reported as absent (callers treat its state as unknown) and
// adding it is refused. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tessaro::platform {

// "Tessaro UDP <port>", the rule's name where rules are managed.
std::string FirewallRuleName(uint16_t port);

// False: there is no rule this program could have added.
bool CheckFirewallRule(uint16_t port);

// "无效端口号" for port 0; otherwise the error that elevation is not available.
base::Status AddFirewallRuleElevated(uint16_t port);

}  // namespace tessaro::platform
