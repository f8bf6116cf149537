// UPnP Internet Gateway Device control: finds the home router by SSDP, reads
// its description, asks for its WAN address, forwards the relay's UDP port to
// the relay's LAN address and opens IPv6 pinholes. Everything here reads
// answers from a LAN device, so every reader accepts any bytes. SetupUPnP
// holds no shared state and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "network/interfaces.h"

namespace tessaro::network {

// The description of the relay's own mappings, by which they are recognised.
inline constexpr std::string_view kUPnPMappingDescription = "Tessaro";

struct UPnPResult {
  std::string RouterWANIPv4;  // "" when unknown
  bool IPv4Mapped = false;
  bool IPv6Pinhole = false;
  std::string FriendlyName;  // of the root device, "" when absent
};

// Never fails as a whole: every failing step only leaves its part empty.
UPnPResult SetupUPnP(const base::Context& ctx, const LANInfo& lan, const std::vector<std::string>& ipv6s,
                     int relayPort);

// ---- steps ----

struct upnpService {
  std::string ServiceType;
  std::string ControlURL;  // absolute
};

using soapArgs = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> gatewayCandidates(const LANInfo& lan);
std::string findIGDLocation(const base::Context& ctx, const std::string& lanIPv4,
                            const std::string& ifaceName, const std::vector<std::string>& candidates);
// The same search against another UDP port than 1900 (tests on loopback).
std::string findIGDLocationOnPort(const base::Context& ctx, const std::string& lanIPv4,
                                  const std::string& ifaceName, const std::vector<std::string>& candidates,
                                  uint16_t port);
std::string extractSSDPHeaderLocation(std::string_view response);
std::vector<upnpService> parseServices(std::string_view description, std::string_view descriptionURL);
// Everything after discovery, starting from the description URL.
UPnPResult setupUPnPFromLocation(const base::Context& ctx, const std::string& location, const LANInfo& lan,
                                 const std::vector<std::string>& ipv6s, int relayPort);

std::string soapEnvelope(std::string_view serviceType, std::string_view action, const soapArgs& args);
base::Result<std::string> soapCall(const base::Context& ctx, const std::string& serviceType,
                                   const std::string& controlURL, const std::string& action,
                                   const soapArgs& args);
base::Result<std::string> httpRequest(const base::Context& ctx, const std::string& method,
                                      const std::string& url, const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& headers);
bool addPortMapping(const base::Context& ctx, const std::string& serviceType, const std::string& controlURL,
                    int port, const std::string& lanIPv4);

bool hasFault(std::string_view response);
// nullopt without a fault; the errorCode element, or -1 when missing or not a number.
std::optional<int> faultCode(std::string_view response);
std::string tagValue(std::string_view name, std::string_view text);

}  // namespace tessaro::network
