/*
 * Opens IPv4 UDP sockets on a port the system picks and reads single datagrams from them against
 * an absolute deadline.
 */
#include "discovery/socket.h"

#include "network/address.h"

namespace tessaro::discovery {

base::Result<network::UDPSocket> openDiscoverySocket(const base::Context& ctx, std::string_view bindIP) {
  return network::ListenUDP4(ctx, network::JoinHostPort(bindIP, 0));
}

std::optional<network::Datagram> receiveBefore(const network::UDPSocket& sock, const base::Context& ctx,
                                               base::MonoTime deadline, base::Bytes& buf) {
  // Recomputed on each call, so a loop of reads shares one deadline however many datagrams arrive.
  base::Duration left = deadline - base::MonoNow();
  if (left <= base::Duration::zero()) return std::nullopt;
  auto got = sock.RecvFrom(ctx, buf, left);
  if (!got) return std::nullopt;
  return *got;
}

}  // namespace tessaro::discovery
