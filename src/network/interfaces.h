// Which host interface is the LAN, which IPv4 address the relay treats as its
// own, which global IPv6 addresses it listens on, and whether a proxy's TUN
// adapter is active. Every query enumerates the interfaces afresh (Linux: one
// getifaddrs plus one netlink address dump; Windows: one GetAdaptersAddresses)
// and probes the outbound addresses
// with short-lived UDP sockets that send nothing; nothing is cached. The
// only process-wide state is the forced interface name (SetBindInterface).
// All functions are thread-safe.
//
// The lower-camel functions are the internal steps; they run on prepared
// snapshot lists so that every selection rule can be exercised without a host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "network/address.h"

namespace tessaro::network {

// The chosen LAN IPv4 address.
struct LANInfo {
  std::string Interface;
  std::string IP;
  std::string Netmask;         // dotted; "255.255.255.0" when the mask has no IPv4 form
  std::string SubnetPrefix24;  // first three octets of IP, "192.168.1"

  bool operator==(const LANInfo&) const = default;
};

// Forced interface: stored trimmed; ConfiguredBindInterface falls back to the
// environment variable TESSARO_BIND_INTERFACE when nothing is stored.
void SetBindInterface(std::string_view name);
std::string ConfiguredBindInterface();

std::optional<LANInfo> ActiveLANIPv4();
// At most `limit` addresses in preference order; limit <= 0 means 6.
std::vector<std::string> GlobalIPv6Addresses(int limit);
// Usable global IPv6 address -> interface name; nullopt when the interface
// list cannot be read.
std::optional<std::map<std::string, std::string>> GlobalIPv6InterfaceMap();
// The global IPv6 address the host would use towards the internet, or "".
std::string OutboundIPv6Address();
bool IsTUNProxyActive();

// ---- internal steps ----

// Interface flag bits of ifaceSnapshot::Flags.
inline constexpr uint32_t kIfaceUp = 0x1;
inline constexpr uint32_t kIfaceLoopback = 0x2;

// IPv6 address state in the BSD in6 flag encoding.
inline constexpr uint32_t kIn6Anycast = 0x1;
inline constexpr uint32_t kIn6Tentative = 0x2;
inline constexpr uint32_t kIn6Duplicated = 0x4;
inline constexpr uint32_t kIn6Detached = 0x8;
inline constexpr uint32_t kIn6Deprecated = 0x10;
inline constexpr uint32_t kIn6Temporary = 0x80;
inline constexpr uint32_t kIn6NoPrefix = 0x8000;
// An address with any of these bits is never listened on or advertised.
inline constexpr uint32_t kIn6Unusable =
    kIn6Anycast | kIn6Tentative | kIn6Duplicated | kIn6Detached | kIn6Deprecated | kIn6NoPrefix;

struct ifaceAddr {
  IP Addr;
  std::vector<uint8_t> Mask;  // 4 bytes for IPv4 masks, 16 for IPv6
};

struct ifaceSnapshot {
  std::string Name;
  uint32_t Flags = 0;
  std::vector<ifaceAddr> IPs;
  std::map<std::string, uint32_t> IPv6Flags;  // address text -> in6 flags; absent reads as 0
};

// What a query reads from the host; tests substitute their own.
struct hostView {
  std::function<base::Result<std::vector<ifaceSnapshot>>()> collect;
  std::function<std::string()> outboundIPv4;
  std::function<std::string()> outboundIPv6;
};
const hostView& systemHost();

base::Result<std::vector<ifaceSnapshot>> collectInterfaceSnapshots();
std::string outboundLANIPv4();

std::optional<LANInfo> activeLANIPv4With(const hostView& host, const std::string& forced);
std::vector<std::string> globalIPv6AddressesWith(const hostView& host, const std::string& forced, int limit);
std::optional<std::map<std::string, std::string>> globalIPv6InterfaceMapWith(const hostView& host,
                                                                             const std::string& forced);
bool isTUNProxyActiveWith(const hostView& host);

std::vector<ifaceSnapshot> filterCandidateInterfaces(const std::vector<ifaceSnapshot>& ifaces,
                                                     const std::string& forced, const std::string& outboundV4,
                                                     const std::string& outboundV6);
std::optional<ifaceSnapshot> findForcedInterface(const std::vector<ifaceSnapshot>& ifaces,
                                                 const std::string& forced);
bool shouldSkipInterface(const ifaceSnapshot& iface, const std::string& outboundV4,
                         const std::string& outboundV6);
bool isVPNOrTunnelInterfaceName(std::string_view name);
bool isVirtualBridgeOrHypervisorInterfaceName(std::string_view name);
bool isDockerBridgeName(std::string_view lowerName);
bool ifaceCarriesDefaultOutbound(const ifaceSnapshot& iface, const std::string& outboundV4,
                                 const std::string& outboundV6);
bool isUsableOutboundIPv4ForExemption(std::string_view text);
bool ifaceHasIP(const ifaceSnapshot& iface, std::string_view text);

std::optional<LANInfo> selectActiveLANIPv4(const std::vector<ifaceSnapshot>& ifaces,
                                           const std::string& forced, const std::string& outboundV4,
                                           const std::string& outboundV6);
std::vector<std::string> selectGlobalIPv6Addresses(const std::vector<ifaceSnapshot>& ifaces,
                                                   const std::string& forced, const std::string& outboundV4,
                                                   const std::string& outboundV6, int limit);
std::map<std::string, std::string> selectGlobalIPv6InterfaceMap(const std::vector<ifaceSnapshot>& ifaces,
                                                                const std::string& forced,
                                                                const std::string& outboundV4,
                                                                const std::string& outboundV6);

// Linux IFA_F_* address flags onto the in6 flag word.
uint32_t in6FlagsFromLinux(uint32_t ifaFlags);
// The default IPv4 gateway (of the interface, when given) from the routing
// table; "" when there is none or the table cannot be read.
std::string DefaultGatewayIPv4(const std::string& ifaceName);
// Parses the text of /proc/net/route.
std::string defaultGatewayFromRouteTable(std::string_view table, const std::string& ifaceName);

// Windows: an address's duplicate-address-detection state (NL_DAD_STATE) and
// suffix origin (NL_SUFFIX_ORIGIN) onto the in6 flag word.
uint32_t in6FlagsFromWindows(int dadState, int suffixOrigin);

}  // namespace tessaro::network
