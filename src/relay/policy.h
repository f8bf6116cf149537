// The relay's forwarding helpers that need no server state: which local
// address a connection towards a LAN target should leave from, subnet
// comparison, and the texts a failed TCP dial is reported with. Pure.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tessaro::relay {

struct localBind {
  std::string ip;     // empty: the system chooses
  std::string iface;  // empty: none
};

// "127.0.0.1" in loopback-only mode; the LAN address and interface when a
// bind interface is configured or the target shares the LAN's subnet;
// otherwise nothing.
localBind resolveLocalBindForTarget(const std::string& lanIP, const std::string& lanMask,
                                    const std::string& lanIface, const std::string& target,
                                    bool loopbackOnly);

// local AND mask equals target AND mask; a mask that is no IPv4 counts as /24.
bool sameIPv4Subnet(const std::string& local, const std::string& mask, const std::string& target);

// "ip:0" ("[ip]:0" for IPv6 text), or ":0" for no address.
std::string localListenAddress(const std::string& ip);

// The text a phone sees for a failed dial: refused, unreachable, or the
// error's own text. errnum is the system error behind err (0 if none).
std::string formatTCPOpenError(const base::Error* err, int errnum, uint16_t port);

}  // namespace tessaro::relay
