// The paired endpoints from the network facts.
#include "relay/controlplane/network_facts.h"

namespace tessaro::relay {

std::vector<profile::Endpoint> AdvertisedEndpoints(const NetworkFacts& f, uint16_t port,
                                                   const std::string& customHost, bool loopbackOnly) {
  std::vector<profile::Endpoint> eps;
  auto add = [&](const std::string& host, uint16_t p, std::string_view kind) {
    eps.push_back(profile::Endpoint{host, p, std::string(kind)});
  };
  if (loopbackOnly) {
    add("::1", port, profile::kKindIPv6);
    add("127.0.0.1", port, profile::kKindLANIPv4);
  } else {
    for (const auto& a : f.globalIPv6s) add(a, port, profile::kKindIPv6);
    if (!f.externalIPv4.empty()) {
      // The router may have forwarded another external port than the
      // relay's own when that one was taken.
      uint16_t mapped = f.upnpIPv4Mapped && f.mappedExternalPort != 0 ? f.mappedExternalPort : port;
      if (f.stunExternalPort != 0 && (f.isDoubleNAT || !f.upnpIPv4Mapped || f.stunExternalPort != mapped)) {
        add(f.externalIPv4, f.stunExternalPort, profile::kKindExternalIPv4);
      }
      if ((f.upnpIPv4Mapped && !f.isDoubleNAT) || f.stunExternalPort == 0) {
        add(f.externalIPv4, mapped, profile::kKindExternalIPv4);
      }
    }
    if (!customHost.empty()) add(customHost, port, profile::kKindCustom);
    if (!f.lanIPv4.empty()) add(f.lanIPv4, port, profile::kKindLANIPv4);
  }
  return profile::SortEndpoints(eps);
}

}  // namespace tessaro::relay
