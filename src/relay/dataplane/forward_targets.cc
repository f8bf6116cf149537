#include "relay/dataplane/forward_targets.h"

#include <algorithm>
#include <bit>

#include "network/address.h"
#include "network/interfaces.h"

namespace tessaro::relay {

namespace {

bool isOwnAddress(const std::array<uint8_t, 4>& ip, const std::vector<hostIPv4>& host) {
  // 127/8 is the machine itself, and so is 0/8 as a destination.
  if (ip[0] == 127 || ip[0] == 0) return true;
  return std::any_of(host.begin(), host.end(), [&](const hostIPv4& h) { return h.addr == ip; });
}

bool isBroadcast(const std::array<uint8_t, 4>& ip, const std::vector<hostIPv4>& host) {
  if (ip == std::array<uint8_t, 4>{255, 255, 255, 255}) return true;
  return std::any_of(host.begin(), host.end(), [&](const hostIPv4& h) {
    // /31 and /32 networks have no broadcast address.
    int hostBits = 0;
    for (uint8_t m : h.mask) hostBits += 8 - std::popcount(m);
    if (hostBits < 2) return false;
    for (int i = 0; i < 4; ++i) {
      if ((ip[i] & h.mask[i]) != (h.addr[i] & h.mask[i])) return false;
      if ((ip[i] | h.mask[i]) != 0xFF) return false;
    }
    return true;
  });
}

}  // namespace

std::vector<hostIPv4> hostIPv4Addresses() {
  std::vector<hostIPv4> out;
  auto ifaces = network::collectInterfaceSnapshots();
  if (!ifaces) return out;
  for (const auto& iface : *ifaces) {
    for (const auto& a : iface.IPs) {
      auto v4 = a.Addr.To4();
      if (!v4) continue;
      hostIPv4 h;
      h.addr = *v4;
      h.mask = {255, 255, 255, 255};
      if (a.Mask.size() == 4) std::copy(a.Mask.begin(), a.Mask.end(), h.mask.begin());
      out.push_back(h);
    }
  }
  return out;
}

bool forwardTargetRefused(bool tcp, const std::string& target, uint16_t port, uint16_t consolePort,
                          const std::vector<hostIPv4>& host) {
  auto ip = network::ParseIP(target);
  if (!ip) return false;
  auto v4 = ip->To4();
  if (!v4) return false;
  if (tcp) return consolePort != 0 && port == consolePort && isOwnAddress(*v4, host);
  return isBroadcast(*v4, host);
}

}  // namespace tessaro::relay
