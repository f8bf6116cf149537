// Service presets and port allow-lists. The relay forwards a phone's streams
// and tunnels only to ports allowed here: the ports of the enabled presets
// (a fixed, built-in table) plus the user's extra TCP and UDP ports. The
// preset "ps5" is always enabled. Pure functions; the table is immutable and
// safe to read from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaro::profile {

struct ServicePreset {
  std::string_view ID;  // lower-case token, the name stored in the configuration
  std::string_view Label;
  std::string_view Description;
  std::vector<uint16_t> TCPPorts;
  std::vector<uint16_t> UDPPorts;
};

// The preset that every normalised preset list contains.
inline constexpr std::string_view kAlwaysOnPreset = "ps5";

// The built-in table, in display order: ps5, moonlight, xbox, lan_web.
std::span<const ServicePreset> ServicePresetTable();

// Looks a preset up by name, ignoring surrounding white space and letter case;
// nullptr when no preset has that name. The pointer stays valid for the program.
const ServicePreset* FindServicePreset(std::string_view name);

// Known names, trimmed, lower-cased and de-duplicated in input order; unknown
// names are dropped. "ps5" is put first when the input lacks it.
std::vector<std::string> NormalizeServicePresets(const std::vector<std::string>& names);

// Ports sorted ascending without 0 and without repeats.
std::vector<uint16_t> NormalizePortList(const std::vector<uint16_t>& ports);

// Preset names separated by commas, semicolons, blanks, tabs or line feeds,
// normalised. An empty (or blank) text gives an empty list, which callers take
// as "not given" rather than as the default list.
std::vector<std::string> ParseCSVPresets(std::string_view text);

// Decimal ports with the same separators, normalised. A field that is not a
// number in 1..65535 fails the whole text with "无效端口号：<quoted field>（需为 1-65535）".
base::Result<std::vector<uint16_t>> ParseCSVPortList(std::string_view text);

using PortSet = std::set<uint16_t>;

struct AllowedPorts {
  PortSet TCP;
  PortSet UDP;
  std::vector<uint16_t> TCPList;  // TCP in ascending order
  std::vector<uint16_t> UDPList;
};

// The union of the ports of the given presets (normalised first, so "ps5" is
// always in) and the extra ports, which are taken as given.
AllowedPorts ResolveAllowedPorts(const std::vector<std::string>& presets,
                                 const std::vector<uint16_t>& extraTCP,
                                 const std::vector<uint16_t>& extraUDP);

}  // namespace tessaro::profile
