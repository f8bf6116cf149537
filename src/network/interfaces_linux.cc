#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "network/interfaces.h"
#include "network/netlink.h"

// Linux: one getifaddrs for the interfaces and their addresses, one netlink
// dump for the IPv6 address states.

namespace tessaro::network {

base::Result<std::vector<ifaceSnapshot>> collectInterfaceSnapshots() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Err(base::Errorf("list interfaces: {}", std::strerror(errno)));
  std::vector<ifaceSnapshot> out;
  std::vector<unsigned> indexes;  // beside `out`, from the link-layer entries
  // Finds the snapshot of this name or appends one, growing `indexes` in step so that both vectors
  // share positions. It returns a position because push_back may move the elements of `out`.
  auto slot = [&](const char* name) -> size_t {
    for (size_t i = 0; i < out.size(); i++) {
      if (out[i].Name == name) return i;
    }
    out.push_back(ifaceSnapshot{});
    out.back().Name = name;
    indexes.push_back(0);
    return out.size() - 1;
  };
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    size_t i = slot(it->ifa_name);
    ifaceSnapshot& s = out[i];
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_PACKET) {
      indexes[i] = unsigned(reinterpret_cast<sockaddr_ll*>(it->ifa_addr)->sll_ifindex);
    }
    s.Flags = 0;
    if (it->ifa_flags & IFF_UP) s.Flags |= kIfaceUp;
    if (it->ifa_flags & IFF_LOOPBACK) s.Flags |= kIfaceLoopback;
    // An entry without an address still leaves its snapshot behind, with flags and an empty IPs
    // list.
    if (!it->ifa_addr || !it->ifa_netmask) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> a;
      std::memcpy(a.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      std::vector<uint8_t> m(4);
      std::memcpy(m.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr, 4);
      s.IPs.push_back({IP::FromIPv4(a), std::move(m)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      std::vector<uint8_t> m(16);
      std::memcpy(m.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_netmask)->sin6_addr, 16);
      s.IPs.push_back({IP::FromBytes16(a), std::move(m)});
    }
  }
  freeifaddrs(list);
  // Without the flag dump every address reads as flag word 0: nothing is
  // excluded or demoted, which is the safe default.
  auto flags = dumpIPv6AddressFlags();
  if (flags) {
    for (size_t i = 0; i < out.size(); i++) {
      auto& s = out[i];
      // Index 0 means that no link-layer entry was seen; the kernel never assigns it, so it can
      // mark "unknown" and trigger the lookup by name.
      unsigned index = indexes[i] != 0 ? indexes[i] : if_nametoindex(s.Name.c_str());
      auto it = flags->find(index);
      if (index == 0 || it == flags->end()) continue;
      for (const auto& [addr, linuxFlags] : it->second) s.IPv6Flags[addr] = in6FlagsFromLinux(linuxFlags);
    }
  }
  return out;
}

std::string DefaultGatewayIPv4(const std::string& ifaceName) {
  std::ifstream in("/proc/net/route");
  std::stringstream ss;
  ss << in.rdbuf();
  return defaultGatewayFromRouteTable(ss.str(), ifaceName);
}

}  // namespace tessaro::network
