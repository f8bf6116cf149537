#include "network/interfaces.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "base/strings.h"
#include "network/socket_sys.h"
#include "network/udp.h"

namespace tessaro::network {

namespace {

// Used when the caller passes a limit of zero or less.
constexpr int kDefaultIPv6Limit = 6;
constexpr const char* kBindInterfaceEnv = "TESSARO_BIND_INTERFACE";
constexpr const char* kFallbackNetmask = "255.255.255.0";

// Public resolvers whose routes reveal the outbound source address; a UDP
// connect only consults the routing table and sends nothing.
constexpr const char* kOutboundProbeV4[] = {"223.5.5.5", "1.1.1.1"};
constexpr const char* kOutboundProbeV6[] = {"2400:3200::1", "2606:4700:4700::1111"};
constexpr uint16_t kOutboundProbePort = 53;

// Matched as substrings of the lower-cased name, so entries must be lower case, and a short one
// reaches far: "tun" also matches "fortune0". A match here excludes the interface even if it
// carries the default route; only forcing it by name gets past this.
constexpr std::string_view kVPNNameParts[] = {
    "tailscale", "wintun", "wireguard", "utun",   "clash",  "mihomo", "sing-box", "meta",
    "tun",       "tap",    "loopback",  "teredo", "isatap", "awdl",   "llw",      "anpi"};
// Also substrings, but a weaker verdict than the list above: such an interface stays a candidate
// if it holds the outbound address.
constexpr std::string_view kVirtualNameParts[] = {"vethernet",  "wsl",  "hyper-v", "vmware", "vmnet",
                                                  "virtualbox", "vbox", "docker",  "veth",   "virbr",
                                                  "podman",     "cni",  "flannel", "calico"};

std::shared_mutex forcedMu;
std::string forcedName;

// Tries the targets in order and returns the first source address that passes the test for its
// family. A target that does not parse, has no route or gives an unsuitable source just leads to
// the next one; "" means none worked.
std::string probeOutbound(int family, const char* const* targets, size_t n) {
  for (size_t i = 0; i < n; i++) {
    auto target = UDPAddr::Parse(JoinHostPort(targets[i], kOutboundProbePort));
    sockaddr_storage ss{};
    auto len = target ? target->ToSockaddr(family, ss) : std::nullopt;
    if (!len) continue;
    sockaddr_storage me{};
    socklen_t mlen = sizeof(me);
    std::string local;
    if (sys::RouteSource(family, reinterpret_cast<sockaddr*>(&ss), *len, &me, &mlen)) {
      if (auto a = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&me), mlen)) local = a->ip.String();
    }
    if (family == AF_INET && !local.empty() && ParseIP(local) && ParseIP(local)->Is4()) return local;
    if (family == AF_INET6 && IsGlobalUnicastIPv6(local)) return local;
  }
  return "";
}

std::string netmaskText(const std::vector<uint8_t>& mask) {
  if (mask.size() == 4) return fmt::format("{}.{}.{}.{}", mask[0], mask[1], mask[2], mask[3]);
  if (mask.size() == 16) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(mask.data(), kMapped, 12) == 0) {
      return fmt::format("{}.{}.{}.{}", mask[12], mask[13], mask[14], mask[15]);
    }
  }
  return kFallbackNetmask;
}

// An address without an entry gets 0, so it counts as usable and not temporary. The key must be
// spelled exactly as the address's String() gives it.
uint32_t in6FlagsOf(const ifaceSnapshot& iface, const std::string& text) {
  auto it = iface.IPv6Flags.find(text);
  return it == iface.IPv6Flags.end() ? 0 : it->second;
}

bool isUp(const ifaceSnapshot& i) { return (i.Flags & kIfaceUp) != 0; }
bool isLoopback(const ifaceSnapshot& i) { return (i.Flags & kIfaceLoopback) != 0; }

}  // namespace

// A blank name clears the override, after which the environment variable applies again.
void SetBindInterface(std::string_view name) {
  std::unique_lock lock(forcedMu);
  forcedName = std::string(base::TrimSpace(name));
}

// The name set by SetBindInterface wins over the environment. It is returned as a copy made under
// the lock, so a later change cannot affect the caller's string. The result is trimmed, and ""
// means automatic choice.
std::string ConfiguredBindInterface() {
  {
    std::shared_lock lock(forcedMu);
    if (!forcedName.empty()) return forcedName;
  }
  const char* env = std::getenv(kBindInterfaceEnv);
  return env ? std::string(base::TrimSpace(env)) : std::string();
}

std::string outboundLANIPv4() {
  return probeOutbound(AF_INET, kOutboundProbeV4, std::size(kOutboundProbeV4));
}

std::string OutboundIPv6Address() {
  return probeOutbound(AF_INET6, kOutboundProbeV6, std::size(kOutboundProbeV6));
}

const hostView& systemHost() {
  static const hostView host{collectInterfaceSnapshots, outboundLANIPv4, OutboundIPv6Address};
  return host;
}

// Expects a lower-case name. "br-0a1b2c3d4e5f" matches; "br-lan" does not, since "lan" is too
// short, and the hex check rejects longer words such as "br-office".
bool isDockerBridgeName(std::string_view lowerName) {
  if (!base::HasPrefix(lowerName, "br-")) return false;
  std::string_view rest = lowerName.substr(3);
  if (rest.size() < 6) return false;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isVPNOrTunnelInterfaceName(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  // A nameless interface counts as a tunnel, so the automatic choice drops it.
  if (n.empty()) return true;
  for (auto part : kVPNNameParts) {
    if (base::Contains(n, part)) return true;
  }
  // Requires digits after the prefix: "wg0" matches, "wgbridge" and a bare "wg" do not.
  if (n.size() > 2 && base::HasPrefix(n, "wg")) {
    return std::all_of(n.begin() + 2, n.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool isVirtualBridgeOrHypervisorInterfaceName(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n.empty()) return true;
  for (auto part : kVirtualNameParts) {
    if (base::Contains(n, part)) return true;
  }
  return isDockerBridgeName(n);
}

// Compares parsed addresses, not text, so different spellings of one IPv6 address match. Text that
// does not parse matches nothing.
bool ifaceHasIP(const ifaceSnapshot& iface, std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return false;
  return std::any_of(iface.IPs.begin(), iface.IPs.end(), [&](const ifaceAddr& a) { return a.Addr == *ip; });
}

// Guards the exemption for virtual interfaces: when the probe's source is a loopback, link-local,
// TUN proxy or CGNAT address, holding it does not make an interface a candidate.
bool isUsableOutboundIPv4ForExemption(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip || !ip->Is4()) return false;
  return !IsLoopbackIPv4(*ip) && !IsLinkLocalIPv4(*ip) && !IsTUNProxyIPv4(*ip) && !IsCGNATIPv4(*ip);
}

// Either family is enough. An empty outbound address, from a failed or skipped probe, never
// matches.
bool ifaceCarriesDefaultOutbound(const ifaceSnapshot& iface, const std::string& outboundV4,
                                 const std::string& outboundV6) {
  if (!outboundV4.empty() && ifaceHasIP(iface, outboundV4) && isUsableOutboundIPv4ForExemption(outboundV4)) {
    return true;
  }
  return !outboundV6.empty() && ifaceHasIP(iface, outboundV6) && IsGlobalUnicastIPv6(outboundV6);
}

// The order matters: the tunnel check precedes the exemption, so a VPN that carries the default
// route is still skipped. A "vEthernet" adapter is kept when it holds the host's outbound address,
// as with a Hyper-V external switch.
bool shouldSkipInterface(const ifaceSnapshot& iface, const std::string& outboundV4,
                         const std::string& outboundV6) {
  if (!isUp(iface) || isLoopback(iface)) return true;
  if (isVPNOrTunnelInterfaceName(iface.Name)) return true;
  if (isVirtualBridgeOrHypervisorInterfaceName(iface.Name)) {
    return !ifaceCarriesDefaultOutbound(iface, outboundV4, outboundV6);
  }
  return false;
}

// The exact pass runs over the whole list first, so with both "Eth0" and "eth0" present the one
// spelled as asked wins, whatever their order. An interface that is down or a loopback is not
// returned even when named.
std::optional<ifaceSnapshot> findForcedInterface(const std::vector<ifaceSnapshot>& ifaces,
                                                 const std::string& forced) {
  std::string_view want = base::TrimSpace(forced);
  for (const auto& i : ifaces) {
    if (isUp(i) && !isLoopback(i) && i.Name == want) return i;
  }
  for (const auto& i : ifaces) {
    if (isUp(i) && !isLoopback(i) && base::EqualFoldASCII(i.Name, want)) return i;
  }
  return std::nullopt;
}

std::vector<ifaceSnapshot> filterCandidateInterfaces(const std::vector<ifaceSnapshot>& ifaces,
                                                     const std::string& forced, const std::string& outboundV4,
                                                     const std::string& outboundV6) {
  std::vector<ifaceSnapshot> out;
  // A forced name bypasses the tunnel and virtual checks. If it is not found the result is empty,
  // with no fallback to the automatic choice.
  if (!base::TrimSpace(forced).empty()) {
    if (auto f = findForcedInterface(ifaces, forced)) out.push_back(std::move(*f));
    return out;
  }
  for (const auto& i : ifaces) {
    if (!shouldSkipInterface(i, outboundV4, outboundV6)) out.push_back(i);
  }
  // Makes the choice independent of the order the system lists interfaces in. The comparison is
  // bytewise, so "eth10" sorts before "eth2".
  std::stable_sort(out.begin(), out.end(),
                   [](const ifaceSnapshot& a, const ifaceSnapshot& b) { return a.Name < b.Name; });
  return out;
}

std::optional<LANInfo> selectActiveLANIPv4(const std::vector<ifaceSnapshot>& ifaces,
                                           const std::string& forced, const std::string& outboundV4,
                                           const std::string& outboundV6) {
  std::optional<LANInfo> first;
  for (const auto& iface : filterCandidateInterfaces(ifaces, forced, outboundV4, outboundV6)) {
    for (const auto& a : iface.IPs) {
      auto v4 = a.Addr.To4();
      if (!v4 || IsLinkLocalIPv4(a.Addr) || IsTUNProxyIPv4(a.Addr) || !IsPrivateLANIPv4(a.Addr, false))
        continue;
      LANInfo info{iface.Name, a.Addr.String(), netmaskText(a.Mask),
                   fmt::format("{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2])};
      // The address that outbound traffic uses ends the search at once; otherwise the first match
      // in interface name order is returned.
      if (info.IP == outboundV4) return info;
      if (!first) first = std::move(info);
    }
  }
  return first;
}

std::vector<std::string> selectGlobalIPv6Addresses(const std::vector<ifaceSnapshot>& ifaces,
                                                   const std::string& forced, const std::string& outboundV4,
                                                   const std::string& outboundV6, int limit) {
  if (limit <= 0) limit = kDefaultIPv6Limit;
  std::map<std::string, bool> temporaryOnAll;  // address -> temporary on every carrier
  for (const auto& iface : filterCandidateInterfaces(ifaces, forced, outboundV4, outboundV6)) {
    for (const auto& a : iface.IPs) {
      if (!IsGlobalUnicastIPv6(a.Addr)) continue;
      std::string text = a.Addr.String();
      uint32_t flags = in6FlagsOf(iface, text);
      if (flags & kIn6Unusable) continue;
      bool temp = (flags & kIn6Temporary) != 0;
      auto [it, fresh] = temporaryOnAll.emplace(text, temp);
      // An address seen on two interfaces counts as temporary only if both mark it so: true, then
      // false, gives false.
      if (!fresh) it->second = it->second && temp;
    }
  }
  std::vector<std::string> addrs;
  for (const auto& [text, temp] : temporaryOnAll) addrs.push_back(text);
  if (!outboundV6.empty()) {
    // Narrows the list to the /64 of the outbound address, but only if some candidate shares it;
    // otherwise the full list stays.
    if (auto want = IPv6Prefix64(outboundV6)) {
      std::vector<std::string> same;
      for (const auto& a : addrs) {
        if (IPv6Prefix64(a) == want) same.push_back(a);
      }
      if (!same.empty()) addrs = std::move(same);
    }
  }
  // Order of preference: stable before temporary, then the outbound address, then shorter text,
  // then text order. Thus a temporary outbound address ranks behind each stable one. The addresses
  // are unique map keys, so no two tie, and the lookups insert nothing.
  std::sort(addrs.begin(), addrs.end(), [&](const std::string& a, const std::string& b) {
    bool ta = temporaryOnAll[a], tb = temporaryOnAll[b];
    if (ta != tb) return !ta;
    bool oa = a == outboundV6, ob = b == outboundV6;
    if (oa != ob) return oa;
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  });
  // Cutting after the sort drops the least preferred addresses.
  if (addrs.size() > size_t(limit)) addrs.resize(size_t(limit));
  return addrs;
}

// Applies neither the /64 narrowing nor a limit, so it can hold addresses that
// selectGlobalIPv6Addresses leaves out.
std::map<std::string, std::string> selectGlobalIPv6InterfaceMap(const std::vector<ifaceSnapshot>& ifaces,
                                                                const std::string& forced,
                                                                const std::string& outboundV4,
                                                                const std::string& outboundV6) {
  std::map<std::string, std::string> out;
  for (const auto& iface : filterCandidateInterfaces(ifaces, forced, outboundV4, outboundV6)) {
    for (const auto& a : iface.IPs) {
      if (!IsGlobalUnicastIPv6(a.Addr)) continue;
      std::string text = a.Addr.String();
      if (in6FlagsOf(iface, text) & kIn6Unusable) continue;
      // emplace keeps an existing entry, so an address on two interfaces maps to the one whose
      // name sorts first.
      out.emplace(text, iface.Name);
    }
  }
  return out;
}

std::optional<LANInfo> activeLANIPv4With(const hostView& host, const std::string& forced) {
  auto ifaces = host.collect();
  if (!ifaces) return std::nullopt;
  std::string v4 = host.outboundIPv4();
  // The IPv6 source only serves the interface filter, which a forced name bypasses, so that probe
  // is then skipped; the IPv4 one is still needed to prefer the outbound address. forced should
  // come in trimmed, as ConfiguredBindInterface returns it.
  std::string v6 = forced.empty() ? host.outboundIPv6() : "";
  return selectActiveLANIPv4(*ifaces, forced, v4, v6);
}

std::vector<std::string> globalIPv6AddressesWith(const hostView& host, const std::string& forced, int limit) {
  auto ifaces = host.collect();
  if (!ifaces) return {};
  std::string v6 = host.outboundIPv6();
  // The mirror case: here IPv6 drives the ranking and IPv4 only the filter.
  std::string v4 = forced.empty() ? host.outboundIPv4() : "";
  return selectGlobalIPv6Addresses(*ifaces, forced, v4, v6, limit);
}

// nullopt means the interfaces could not be read, while an empty map means that no address
// qualified.
std::optional<std::map<std::string, std::string>> globalIPv6InterfaceMapWith(const hostView& host,
                                                                             const std::string& forced) {
  auto ifaces = host.collect();
  if (!ifaces) return std::nullopt;
  std::string v4, v6;
  if (forced.empty()) {
    v4 = host.outboundIPv4();
    v6 = host.outboundIPv6();
  }
  return selectGlobalIPv6InterfaceMap(*ifaces, forced, v4, v6);
}

// Looks at the unfiltered list and ignores any forced name, because the candidate filter would
// drop the very tunnels it searches for.
bool isTUNProxyActiveWith(const hostView& host) {
  auto ifaces = host.collect();
  if (!ifaces) return false;
  for (const auto& iface : *ifaces) {
    if (!isUp(iface)) continue;
    for (const auto& a : iface.IPs) {
      if (a.Addr.Is4() && IsTUNProxyIPv4(a.Addr)) return true;
    }
  }
  return false;
}

std::optional<LANInfo> ActiveLANIPv4() { return activeLANIPv4With(systemHost(), ConfiguredBindInterface()); }
std::vector<std::string> GlobalIPv6Addresses(int limit) {
  return globalIPv6AddressesWith(systemHost(), ConfiguredBindInterface(), limit);
}
std::optional<std::map<std::string, std::string>> GlobalIPv6InterfaceMap() {
  return globalIPv6InterfaceMapWith(systemHost(), ConfiguredBindInterface());
}
bool IsTUNProxyActive() { return isTUNProxyActiveWith(systemHost()); }

std::string defaultGatewayFromRouteTable(std::string_view table, const std::string& ifaceName) {
  for (const auto& line : base::Split(table, "\n")) {
    std::istringstream in(line);
    std::string iface, dest, gw;
    if (!(in >> iface >> dest >> gw)) continue;
    if (dest != "00000000" || gw.size() != 8) continue;
    if (!ifaceName.empty() && iface != ifaceName) continue;
    uint32_t v = 0;
    try {
      v = uint32_t(std::stoul(gw, nullptr, 16));
    } catch (...) {
      continue;
    }
    if (v == 0) continue;
    // The table holds the address in host (little-endian) byte order.
    return fmt::format("{}.{}.{}.{}", v & 255, (v >> 8) & 255, (v >> 16) & 255, v >> 24);
  }
  return "";
}

}  // namespace tessaro::network
