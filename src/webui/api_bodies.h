// Request bodies of the console's JSON endpoints. Each decoder takes the raw
// body, which comes from the network: it accepts one JSON object (null counts
// as an empty one), matches keys without regard to letter case, ignores
// unknown keys, leaves missing keys at their zero values and fails on a value
// of the wrong type. The one exception is "enabled" of a switch, which must be
// given. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "profile/config.h"

namespace tessaro::webui {

struct enabledBody {
  bool enabled = false;
};

struct configBody {
  std::string name;
  int64_t port = 0;
  std::string customHost;
  std::string signalURL;
};

struct servicesBody {
  std::vector<std::string> servicePresets;
  std::vector<int64_t> extraTCPPorts;
  std::vector<int64_t> extraUDPPorts;
  std::string extraTCPText;
  std::string extraUDPText;
  int64_t maxConcurrentSessions = 0;
};

struct idBody {
  std::string id;
};

struct wakeBody {
  std::string id;
  std::string mac;
  std::string ip;
  std::string broadcastIP;
};

base::Result<enabledBody> decodeEnabledBody(std::string_view body);
base::Result<configBody> decodeConfigBody(std::string_view body);
base::Result<servicesBody> decodeServicesBody(std::string_view body);
base::Result<profile::WOLDevice> decodeWOLDeviceBody(std::string_view body);
base::Result<idBody> decodeIDBody(std::string_view body);
base::Result<wakeBody> decodeWakeBody(std::string_view body);

}  // namespace tessaro::webui
