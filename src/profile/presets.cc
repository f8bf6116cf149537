/*
 * Turns preset names and port texts into sorted allow-lists. Texts are split at separators, then
 * names are checked against the built-in table and ports against their range. ResolveAllowedPorts
 * normalises the names, looks them up and merges their ports with the extra ones. Lookup and list
 * normalisation trim and lower names in the same way, so a kept name can be found again.
 */
#include "profile/presets.h"

#include <algorithm>

#include "base/strings.h"

namespace tessaro::profile {

namespace {

constexpr std::string_view kListSeparators = ",; \t\n";
constexpr int64_t kMinPort = 1;
constexpr int64_t kMaxPort = 65535;

// Built on the first call, which C++ makes thread-safe, and kept until the program ends. The spans
// and pointers handed out refer into this vector, so it must not change afterwards.
const std::vector<ServicePreset>& table() {
  static const std::vector<ServicePreset> presets = {
      {"ps5",
       "PS5 / PS4 遥控游玩",
       "PlayStation 5/4 遥控控制通道与 Takion 媒体串流（默认开启）",
       {9295},
       {9296, 9297, 9302, 987}},
      {"moonlight",
       "Moonlight / Sunshine PC 串流",
       "PC 桌面与游戏串流（Sunshine / Apollo / GameStream）",
       {47984, 47989, 47990, 48010},
       {47998, 47999, 48000, 48002, 48010}},
      {"xbox", "Xbox 家庭串流", "Xbox 串流控制与媒体通道", {9002}, {5050, 9002, 3074}},
      {"lan_web",
       "家庭内网 NAS / SSH / RDP / Web",
       "安全直连家里路由器、NAS（群晖/威联通/飞牛/绿联）、Home Assistant、SSH 与远程桌面",
       {22, 80, 443, 445, 3389, 5000, 5001, 5666, 5667, 5900, 8080, 8123, 8443, 9000, 9090},
       {}},
  };
  return presets;
}

// Splits at any run of separators, so no field is empty.
std::vector<std::string_view> splitFields(std::string_view text) {
  // The fields are views into `text`, which must outlive them. "80,; 443," gives "80" and "443";
  // after the last comma nothing is found and the loop ends.
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of(kListSeparators, i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(kListSeparators, start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    i = end;
  }
  return fields;
}

}  // namespace

std::span<const ServicePreset> ServicePresetTable() { return table(); }

const ServicePreset* FindServicePreset(std::string_view name) {
  std::string key = base::ToLowerASCII(base::TrimSpace(name));
  for (const auto& preset : table()) {
    if (preset.ID == key) return &preset;
  }
  return nullptr;
}

std::vector<std::string> NormalizeServicePresets(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  // {" Xbox ", "foo", "XBOX"} leaves {"xbox"} after this loop and {"ps5", "xbox"} at the end.
  for (const auto& name : names) {
    std::string id = base::ToLowerASCII(base::TrimSpace(name));
    if (!FindServicePreset(id)) continue;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(std::move(id));
  }
  // A "ps5" that was given keeps its place; only a missing one is put in front.
  if (std::find(kept.begin(), kept.end(), kAlwaysOnPreset) == kept.end()) {
    kept.insert(kept.begin(), std::string(kAlwaysOnPreset));
  }
  return kept;
}

std::vector<uint16_t> NormalizePortList(const std::vector<uint16_t>& ports) {
  std::vector<uint16_t> out;
  for (uint16_t p : ports) {
    if (p != 0) out.push_back(p);
  }
  // std::unique drops only neighbouring repeats, so sorting must come first: {443, 80, 443} gives
  // {80, 443}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> ParseCSVPresets(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return {};
  std::vector<std::string> names;
  for (auto field : splitFields(text)) names.emplace_back(field);
  // A text of separators alone, such as ",", is not blank, so it yields {"ps5"} and not the empty
  // list.
  return NormalizeServicePresets(names);
}

base::Result<std::vector<uint16_t>> ParseCSVPortList(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::vector<uint16_t>{};
  std::vector<uint16_t> ports;
  for (auto field : splitFields(text)) {
    auto value = base::ParseInt64(field);
    // Compared as a 64-bit number, because the cast below would wrap 65616 to 80.
    if (!value || *value < kMinPort || *value > kMaxPort) {
      return base::Err(base::Errorf("无效端口号：{}（需为 1-65535）", base::Quote(field)));
    }
    ports.push_back(static_cast<uint16_t>(*value));
  }
  return NormalizePortList(ports);
}

AllowedPorts ResolveAllowedPorts(const std::vector<std::string>& presets,
                                 const std::vector<uint16_t>& extraTCP,
                                 const std::vector<uint16_t>& extraUDP) {
  AllowedPorts out;
  for (const auto& id : NormalizeServicePresets(presets)) {
    const ServicePreset* preset = FindServicePreset(id);
    // The pointer cannot be null: NormalizeServicePresets keeps only names found in the table, and
    // "ps5" is one of its rows.
    out.TCP.insert(preset->TCPPorts.begin(), preset->TCPPorts.end());
    out.UDP.insert(preset->UDPPorts.begin(), preset->UDPPorts.end());
  }
  out.TCP.insert(extraTCP.begin(), extraTCP.end());
  out.UDP.insert(extraUDP.begin(), extraUDP.end());
  // Copying from the sets gives the lists their ascending order and keeps out repeats.
  out.TCPList.assign(out.TCP.begin(), out.TCP.end());
  out.UDPList.assign(out.UDP.begin(), out.UDP.end());
  return out;
}

}  // namespace tessaro::profile
