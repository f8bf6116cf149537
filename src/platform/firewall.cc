#include "platform/firewall.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace tessaro::platform {

std::string FirewallRuleName(uint16_t port) { return fmt::format("Tessaro UDP {}", port); }

bool FirewallOutputListsRule(std::string_view output, uint16_t port) {
  std::string text = base::ToLowerASCII(output);
  return text.find(base::ToLowerASCII(FirewallRuleName(port))) != std::string::npos &&
         text.find(std::to_string(port)) != std::string::npos;
}

namespace {

// One rule of the listing, with the fields that decide.
struct listedRule {
  bool enabled = false;
  bool inbound = false;
  bool allow = false;
  bool block = false;
  std::string protocol;
  std::string localPorts;
  std::string program;
};

// The field a label names, by netsh's English and Chinese labels.
enum class field { none, ruleName, enabled, direction, protocol, localPort, program, action };

field fieldOf(std::string label) {
  std::string key;
  for (char c : label) {
    if (c != ' ' && c != '\t') key += c;
  }
  key = base::ToLowerASCII(key);
  struct name {
    const char* text;
    field f;
  };
  static const name names[] = {
      {"rulename", field::ruleName},  {"规则名称", field::ruleName},   {"enabled", field::enabled},
      {"已启用", field::enabled},     {"direction", field::direction}, {"方向", field::direction},
      {"protocol", field::protocol},  {"协议", field::protocol},       {"localport", field::localPort},
      {"本地端口", field::localPort}, {"program", field::program},     {"程序", field::program},
      {"action", field::action},      {"操作", field::action},
  };
  for (const auto& n : names) {
    if (key == n.text) return n.f;
  }
  return field::none;
}

bool isAny(const std::string& v) { return v == "any" || v == "任何"; }

// "49295", "49000-50000", "80,49295,50000-50010", "any".
bool portsCover(const std::string& ports, uint16_t port) {
  if (isAny(ports)) return true;
  for (std::string_view item : base::Split(ports, ",")) {
    item = base::TrimSpace(item);
    size_t dash = item.find('-');
    auto low = base::ParseInt64(item.substr(0, dash));
    auto high = dash == std::string_view::npos ? low : base::ParseInt64(item.substr(dash + 1));
    if (low && high && *low <= port && port <= *high) return true;
  }
  return false;
}

bool covers(const listedRule& r, uint16_t port, const std::string& program) {
  if (!r.enabled || !r.inbound) return false;
  if (r.protocol != "udp" && r.protocol != "17" && !isAny(r.protocol)) return false;
  if (!portsCover(r.localPorts, port)) return false;
  return r.program.empty() || isAny(r.program) || r.program == program;
}

}  // namespace

bool FirewallRulesAllowPort(std::string_view output, uint16_t port, std::string_view programPath) {
  if (port == 0) return false;
  const std::string program = base::ToLowerASCII(base::TrimSpace(programPath));
  std::vector<listedRule> rules;
  for (std::string_view line : base::Split(output, "\n")) {
    // Labels end at the first colon, ASCII or full-width.
    size_t colon = line.find(':');
    size_t wide = line.find("：");
    size_t width = 1;
    if (wide != std::string_view::npos && (colon == std::string_view::npos || wide < colon)) {
      colon = wide;
      width = std::string_view("：").size();
    }
    if (colon == std::string_view::npos) continue;
    field f = fieldOf(std::string(line.substr(0, colon)));
    if (f == field::none) continue;
    std::string value = base::ToLowerASCII(base::TrimSpace(line.substr(colon + width)));
    if (f == field::ruleName) {
      rules.emplace_back();
      continue;
    }
    if (rules.empty()) continue;
    listedRule& r = rules.back();
    switch (f) {
      case field::enabled:
        r.enabled = value == "yes" || value == "是";
        break;
      case field::direction:
        r.inbound = value == "in" || value == "入";
        break;
      case field::protocol:
        r.protocol = value;
        break;
      case field::localPort:
        r.localPorts = value;
        break;
      case field::program:
        r.program = value;
        break;
      case field::action:
        r.allow = value == "allow" || value == "允许";
        r.block = value == "block" || value == "阻止";
        break;
      default:
        break;
    }
  }
  bool allowed = false;
  for (const auto& r : rules) {
    if (!covers(r, port, program)) continue;
    if (r.block) return false;
    if (r.allow) allowed = true;
  }
  return allowed;
}

}  // namespace tessaro::platform
