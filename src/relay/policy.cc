// Which local address a connection towards a LAN target leaves from.
#include "relay/policy.h"

#include <array>

#include "base/strings.h"
#include "network/address.h"
#include "network/interfaces.h"

namespace tessaro::relay {

bool sameIPv4Subnet(const std::string& local, const std::string& mask, const std::string& target) {
  auto l = network::ParseIP(base::TrimSpace(local));
  auto t = network::ParseIP(base::TrimSpace(target));
  if (!l || !t || !l->Is4() || !t->Is4()) return false;
  std::array<uint8_t, 4> m = {255, 255, 255, 0};
  if (auto mp = network::ParseIP(base::TrimSpace(mask)); mp && mp->Is4()) m = *mp->To4();
  auto a = *l->To4();
  auto b = *t->To4();
  for (int i = 0; i < 4; ++i) {
    if ((a[i] & m[i]) != (b[i] & m[i])) return false;
  }
  return true;
}

localBind resolveLocalBindForTarget(const std::string& lanIP, const std::string& lanMask,
                                    const std::string& lanIface, const std::string& target,
                                    bool loopbackOnly) {
  if (loopbackOnly) return {"127.0.0.1", ""};
  if (!lanIP.empty() &&
      (!network::ConfiguredBindInterface().empty() || sameIPv4Subnet(lanIP, lanMask, target))) {
    return {lanIP, lanIface};
  }
  return {"", ""};
}

std::string localListenAddress(const std::string& ip) {
  if (ip.empty()) return ":0";
  return network::JoinHostPort(ip, 0);
}

}  // namespace tessaro::relay
