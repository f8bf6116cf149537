/*
 * Builds the rule's name and looks for it in a listing; text and name are both lowercased first,
 * so case does not matter.
 */
#include "platform/firewall.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tessaro::platform {

std::string FirewallRuleName(uint16_t port) { return fmt::format("Tessaro UDP {}", port); }

bool FirewallOutputListsRule(std::string_view output, uint16_t port) {
  std::string text = base::ToLowerASCII(output);
  return text.find(base::ToLowerASCII(FirewallRuleName(port))) != std::string::npos &&
         text.find(std::to_string(port)) != std::string::npos;
}

}  // namespace tessaro::platform
