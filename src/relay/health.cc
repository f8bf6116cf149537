// Health evaluation: the digest that travels to the phone and the verdict the
// console shows. Until the evaluation is in place the digest is absent and
// the verdict fields of the snapshot stay empty.
#include "relay/relay_server.h"

namespace tessaro::relay {

std::optional<protocol::HealthDigest> RelayServer::buildHealthDigestLocked() { return std::nullopt; }

void RelayServer::evaluateHealthLocked(relay::Snapshot& snap) { (void)snap; }

}  // namespace tessaro::relay
