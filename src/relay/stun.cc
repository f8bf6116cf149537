// The relay's STUN probe over its own IPv4 socket and the UPnP round of the
// full refresh. Answers to a probe arrive on the relay's read loop and are
// matched here.
#include "relay/relay_server.h"

namespace tessaro::relay {

// No STUN servers are queried yet, so no public mapping is known.
std::optional<RelayServer::stunResult> RelayServer::querySTUNViaBoundSocket(const base::ContextPtr& ctx,
                                                                            base::Duration timeout) {
  (void)ctx;
  (void)timeout;
  return std::nullopt;
}

void RelayServer::deliverSTUNAnswer(base::ByteView packet, const UDPAddr& from) {
  (void)packet;
  (void)from;
}

RelayServer::upnpRound RelayServer::runUPnPRound(const network::LANInfo& lan,
                                                 const std::vector<std::string>& ipv6, uint16_t port) {
  (void)lan;
  (void)ipv6;
  (void)port;
  return {};
}

}  // namespace tessaro::relay
