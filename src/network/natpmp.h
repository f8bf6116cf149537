// NAT-PMP (RFC 6886) client on Debian's libnatpmp: asks a gateway on UDP
// 5351 for its public IPv4 address and for a UDP port mapping, renews it by
// asking again and removes it with a lifetime of 0. For routers without UPnP
// IGD. Every call opens its own libnatpmp handle, so calls hold no shared
// state and may run on any thread; each ends within its wait limit.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "network/port_mappings.h"

namespace tessaro::network {

// How long one NAT-PMP exchange waits for the gateway at most.
inline constexpr auto kNATPMPWait = std::chrono::milliseconds(2000);

// Maps UDP internalPort (asking for the same external port) with the given
// lifetime; lifetime 0 removes the mapping. nullopt with the reason in
// *problem when the gateway does not answer or refuses.
std::optional<GatewayMapping> MapWithNATPMP(const base::Context& ctx, const std::string& gatewayIPv4,
                                            const std::string& internalClient, int internalPort,
                                            int externalPort, int lifetimeSeconds, std::string* problem,
                                            base::Duration wait = kNATPMPWait);

}  // namespace tessaro::network
