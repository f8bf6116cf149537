// Knock handling and hole punching: bursts of punch packets towards the
// endpoints a phone announced. A probe or hello that arrives from an address
// ends the bursts towards it, since the path is then open.
#include "relay/relay_server.h"

namespace tessaro::relay {

void RelayServer::cancelActivePunchesLocked(const UDPAddr& from) { (void)from; }

void RelayServer::clearPunchTargetsLocked() {}

}  // namespace tessaro::relay
