// The short-lived IPv4 UDP socket of one probe or wake send, opened through
// the network layer with the bind rule every discovery operation shares.
// Internal to the package.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "network/udp.h"

namespace tessaro::discovery {

// Bound to bindIP with any free port (bracketed when it holds a colon), or to
// any local address when bindIP is empty.
base::Result<network::UDPSocket> openDiscoverySocket(const base::Context& ctx, std::string_view bindIP);

// One datagram into buf, or nothing once the deadline passes, the context ends
// or the read fails: every way a collection window closes.
std::optional<network::Datagram> receiveBefore(const network::UDPSocket& sock, const base::Context& ctx,
                                               base::MonoTime deadline, base::Bytes& buf);

}  // namespace tessaro::discovery
