// UPnP Internet Gateway Device control: finds the home router by SSDP, reads
// its description, asks its connection services for their state and WAN
// address, forwards the relay's UDP port to the relay's LAN address and opens
// IPv6 pinholes; later renews both before their leases end and removes them
// when the relay stops. Everything here reads answers from a LAN device, so
// every reader accepts any bytes. The functions hold no shared state and may
// run on any thread; the caller owns the returned records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "network/interfaces.h"
#include "network/router_facts.h"

namespace tessaro::network {

// The description of the relay's own mappings, by which they are recognised.
inline constexpr std::string_view kUPnPMappingDescription = "Tessaro";
// The lease asked for, in seconds; 0 is the permanent lease some routers insist on.
inline constexpr int kUPnPLeaseSeconds = 3600;

// A port forwarding the relay made, with what renewing and removing it takes.
struct UPnPMapping {
  std::string ServiceType;
  std::string ControlURL;
  int ExternalPort = 0;
  int InternalPort = 0;
  std::string InternalClient;
  int LeaseSeconds = kUPnPLeaseSeconds;  // 0: permanent
};

// An IPv6 firewall pinhole the relay opened. Requests about it go out from
// Address itself: gateways accept them only from the client they concern.
struct UPnPPinhole {
  std::string ServiceType;
  std::string ControlURL;
  std::string Address;
  std::string UniqueID;
  int LeaseSeconds = kUPnPLeaseSeconds;
};

struct UPnPResult {
  std::string RouterWANIPv4;  // "" when unknown
  // The router answered GetExternalIPAddress without a usable address (none,
  // 0.0.0.0): miniupnpd, for one, blanks its outside address when that is
  // private or reserved (carrier-grade NAT, a modem's LAN), so another NAT
  // sits beyond it.
  bool RouterWANHidden = false;
  bool IPv4Mapped = false;
  bool IPv6Pinhole = false;
  std::string FriendlyName;  // of the root device, "" when absent
  std::optional<UPnPMapping> Mapping;
  std::vector<UPnPPinhole> Pinholes;
  // What went wrong, one line each, for the relay's log.
  std::vector<std::string> Problems;
};

// Never fails as a whole: every failing step only leaves its part empty and
// notes a problem. Only the LAN's default routers are asked, only URLs on
// the LAN are followed, and the round ends within 12 s whatever the devices
// do. The WAN address is kept only when it is a usable outside address
// (UsableExternalIPv4); the friendly name is cleaned.
UPnPResult SetupUPnP(const base::Context& ctx, const LANInfo& lan, const std::vector<std::string>& ipv6s,
                     int relayPort);

// Renews a mapping (the same AddPortMapping again) or a pinhole
// (UpdatePinhole); false with the reason in *problem when the gateway refused.
bool RenewUPnPMapping(const base::Context& ctx, const UPnPMapping& mapping, std::string* problem);
bool RenewUPnPPinhole(const base::Context& ctx, const UPnPPinhole& pinhole, std::string* problem);
// Removes what a setup made; failures are ignored (the leases end anyway).
void RemoveUPnP(const base::Context& ctx, const std::optional<UPnPMapping>& mapping,
                const std::vector<UPnPPinhole>& pinholes);

// ---- steps ----

struct upnpService {
  std::string ServiceType;
  std::string ControlURL;  // absolute
};

using soapArgs = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> gatewayCandidates(const LANInfo& lan);
// The description URLs of the gateways that answered, in order of arrival
// (those a device serves itself first): only answers the scope takes, at
// most four. SetupUPnP passes the LAN's
// scope; the open scope takes every answer (lab tools and tests).
std::vector<std::string> findIGDLocations(const base::Context& ctx, const std::string& lanIPv4,
                                          const std::string& ifaceName,
                                          const std::vector<std::string>& candidates,
                                          const RouterScope& scope = OpenRouterScope());
// The same search against another UDP port than 1900 (tests on loopback).
std::vector<std::string> findIGDLocationsOnPort(const base::Context& ctx, const std::string& lanIPv4,
                                                const std::string& ifaceName,
                                                const std::vector<std::string>& candidates, uint16_t port,
                                                const RouterScope& scope = OpenRouterScope());
// The first of them, "" when none answered.
std::string findIGDLocation(const base::Context& ctx, const std::string& lanIPv4,
                            const std::string& ifaceName, const std::vector<std::string>& candidates);
// The IPv6 search (group ff02::c or another, tests use loopback) out of one
// interface; only IPv6 literal locations count, of hosts the scope takes.
std::vector<std::string> findIGDLocations6OnPort(const base::Context& ctx, const std::string& ifaceName,
                                                 const std::string& group, uint16_t port,
                                                 const RouterScope& scope = OpenRouterScope());
std::string extractSSDPHeaderLocation(std::string_view response);
std::vector<upnpService> parseServices(std::string_view description, std::string_view descriptionURL);
// Everything after discovery, starting from the description URL. Services
// whose control URL the scope does not take are left out.
UPnPResult setupUPnPFromLocation(const base::Context& ctx, const std::string& location, const LANInfo& lan,
                                 const std::vector<std::string>& ipv6s, int relayPort,
                                 const RouterScope& scope = OpenRouterScope());
// Tries each gateway in turn (at most four) until one has a working
// connection service.
UPnPResult setupUPnPFromLocations(const base::Context& ctx, const std::vector<std::string>& locations,
                                  const LANInfo& lan, const std::vector<std::string>& ipv6s, int relayPort,
                                  const RouterScope& scope = OpenRouterScope());
// The connection services of a description, in the order they are asked:
// WANIPConnection ones, then WANPPPConnection ones.
std::vector<upnpService> connectionServices(const std::vector<upnpService>& services);

std::string soapEnvelope(std::string_view serviceType, std::string_view action, const soapArgs& args);
// The body of a 200 answer or of a SOAP fault; an error for anything else.
// localAddress, when set, is the source address of the request.
base::Result<std::string> soapCall(const base::Context& ctx, const std::string& serviceType,
                                   const std::string& controlURL, const std::string& action,
                                   const soapArgs& args, const std::string& localAddress = "");
base::Result<std::string> httpRequest(const base::Context& ctx, const std::string& method,
                                      const std::string& url, const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& localAddress = "");
// Maps an external port to relayPort on lanIPv4: the relay port itself, or
// another one when a different host or program holds it.
std::optional<UPnPMapping> addPortMapping(const base::Context& ctx, const upnpService& service, int port,
                                          const std::string& lanIPv4, std::vector<std::string>& problems);

bool hasFault(std::string_view response);
// nullopt without a fault; the errorCode element, or -1 when missing or not a number.
std::optional<int> faultCode(std::string_view response);
std::string tagValue(std::string_view name, std::string_view text);

}  // namespace tessaro::network
