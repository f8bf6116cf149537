/*
 * Converts Config to and from the text of config.json. Encoding builds a JSON object field by
 * field and prints it. Decoding first repairs invalid UTF-8, then parses, then lets a JSONFields
 * table write the values into a fresh Config. A new persisted field needs an entry in both
 * EncodeConfig and DecodeConfig, or it is lost on a save and reload.
 */
#include "profile/config.h"

#include "base/json.h"
#include "base/strings.h"
#include "profile/json_fields.h"

namespace tessaro::profile {

namespace {

constexpr int kFileIndent = 2;
constexpr uint32_t kReplacementRune = 0xFFFD;

base::Status decodeWOLDevices(const base::Json& v, std::vector<WOLDevice>& out) {
  if (!v.is_array())
    return base::Err(base::Errorf("json: cannot decode {} into []WOLDevice", JSONTypeName(v)));
  // Collected apart from `out`, so a bad item leaves the caller's list unchanged.
  std::vector<WOLDevice> devices;
  for (const auto& item : v) {
    WOLDevice d;
    JSONFields fields;
    fields.String("id", d.ID)
        .String("name", d.Name)
        .String("mac", d.MAC)
        .String("ip", d.IP)
        .String("broadcastIP", d.BroadcastIP);
    if (auto st = fields.Decode(item); !st) return st;
    devices.push_back(std::move(d));
  }
  out = std::move(devices);
  return base::Ok();
}

// Bytes that are not UTF-8 would make the whole file unreadable to the JSON
// reader; outside strings they stay a syntax error after the replacement.
std::string replaceInvalidUTF8(std::string_view text) {
  if (base::ValidUTF8(text)) return std::string(text);
  std::string out;
  // Each replaced byte grows from one to three, so 16 spare bytes cover eight replacements before
  // the string reallocates.
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    uint32_t r = base::DecodeRune(text, i);
    // A genuine U+FFFD occupies three bytes, so a width of one marks a byte that did not decode.
    // The bytes 61 FF 62 become 61 EF BF BD 62, while a U+FFFD already present is copied as it
    // stands.
    if (r == kReplacementRune && i - start == 1) {
      base::AppendRune(out, kReplacementRune);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

Config DefaultConfig() {
  Config cfg;
  cfg.Port = kDefaultRelayPort;
  cfg.RelayEnabled = true;
  return cfg;
}

base::Json WOLDeviceJSON(const WOLDevice& d) {
  base::Json j = base::Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["mac"] = d.MAC;
  base::SetIfNotEmpty(j, "ip", d.IP);
  base::SetIfNotEmpty(j, "broadcastIP", d.BroadcastIP);
  return j;
}

std::string EncodeConfig(const Config& cfg) {
  base::Json j = base::Json::object();
  j["id"] = cfg.ID;
  j["secret"] = cfg.Secret;
  j["name"] = cfg.Name;
  j["port"] = cfg.Port;
  // Leaving out an empty optional field loses nothing, since DecodeConfig gives a missing key the
  // same empty value.
  base::SetIfNotEmpty(j, "customHost", cfg.CustomHost);
  base::SetIfNotEmpty(j, "signalURL", cfg.SignalURL);
  j["relayEnabled"] = cfg.RelayEnabled;
  if (!cfg.ServicePresets.empty()) j["servicePresets"] = base::ArrayOf(cfg.ServicePresets);
  if (!cfg.ExtraTCPPorts.empty()) j["extraTCPPorts"] = base::ArrayOf(cfg.ExtraTCPPorts);
  if (!cfg.ExtraUDPPorts.empty()) j["extraUDPPorts"] = base::ArrayOf(cfg.ExtraUDPPorts);
  if (!cfg.WOLDevices.empty()) j["wolDevices"] = base::ArrayOf(cfg.WOLDevices, WOLDeviceJSON);
  base::SetIfNonZero(j, "maxConcurrentSessions", cfg.MaxConcurrentSessions);
  return base::DumpJSON(j, kFileIndent) + "\n";
}

base::Result<Config> DecodeConfig(std::string_view text) {
  auto parsed = base::ParseJSON(replaceInvalidUTF8(text));
  if (!parsed) return base::Err(parsed.error());
  // Starts from zero values, not DefaultConfig: a file without "port" yields 0, not 49295, and one
  // without "relayEnabled" leaves the relay off.
  Config cfg;
  JSONFields fields;
  fields.String("id", cfg.ID)
      .String("secret", cfg.Secret)
      .String("name", cfg.Name)
      .Uint16("port", cfg.Port)
      .String("customHost", cfg.CustomHost)
      .String("signalURL", cfg.SignalURL)
      .Bool("relayEnabled", cfg.RelayEnabled)
      .StringList("servicePresets", cfg.ServicePresets)
      .Uint16List("extraTCPPorts", cfg.ExtraTCPPorts)
      .Uint16List("extraUDPPorts", cfg.ExtraUDPPorts)
      .Custom("wolDevices", [&cfg](const base::Json& v) { return decodeWOLDevices(v, cfg.WOLDevices); })
      .Int64("maxConcurrentSessions", cfg.MaxConcurrentSessions);
  // The table holds references into cfg, which is filled here; on an error the partly filled
  // record is dropped.
  if (auto st = fields.Decode(*parsed); !st) return base::Err(st.error());
  return cfg;
}

}  // namespace tessaro::profile
