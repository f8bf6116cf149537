// Config: the persisted identity and settings of the base station, the
// record behind config.json, and its JSON form. The file holds the pairing
// secret, so it is private to the user. Values and pure functions; safe from
// any thread. ConfigStore (config_store.h) reads and writes the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessaro::profile {

inline constexpr uint16_t kDefaultRelayPort = 49295;
inline constexpr size_t kSecretBytes = 32;

// A saved Wake-on-LAN device.
struct WOLDevice {
  std::string ID;
  std::string Name;
  std::string MAC;
  std::string IP;           // optional
  std::string BroadcastIP;  // optional

  bool operator==(const WOLDevice&) const = default;
};

// A device as config.json, the status document and the console API write it:
// id, name, mac, then ip and broadcastIP when set.
base::Json WOLDeviceJSON(const WOLDevice& d);

// Zero values are those of a file that lacks the key; a freshly created
// identity starts from DefaultConfig instead.
struct Config {
  std::string ID;
  std::string Secret;  // base64url without padding; authoritative over any decoded copy
  std::string Name;
  uint16_t Port = 0;
  std::string CustomHost;  // optional
  std::string SignalURL;   // optional
  bool RelayEnabled = false;
  std::vector<std::string> ServicePresets;
  std::vector<uint16_t> ExtraTCPPorts;
  std::vector<uint16_t> ExtraUDPPorts;
  std::vector<WOLDevice> WOLDevices;
  int64_t MaxConcurrentSessions = 0;  // 0: the built-in default

  bool operator==(const Config&) const = default;
};

// The defaults of a new identity without ID, secret and name: port 49295,
// relay enabled, everything else empty.
Config DefaultConfig();

// The file's text: two-blank indentation, keys in the order of the record's
// fields, optional keys left out when empty, one trailing newline.
std::string EncodeConfig(const Config& cfg);

// Reads the file's text. Keys in any order and letter case; unknown keys are
// ignored; missing or null keys leave the zero value. Errors for text that is
// no JSON object or holds a value of the wrong type. Invalid UTF-8 inside
// strings becomes U+FFFD rather than failing the file.
base::Result<Config> DecodeConfig(std::string_view text);

}  // namespace tessaro::profile
