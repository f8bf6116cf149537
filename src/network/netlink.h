// The IPv6 address state (tentative, deprecated, temporary, ...) that
// getifaddrs does not report, read with one rtnetlink RTM_GETADDR dump.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace tessaro::network {

// Interface index -> (address text -> Linux IFA_F_* flags).
using IPv6AddressFlags = std::map<unsigned, std::map<std::string, uint32_t>>;

// One dump of the kernel's IPv6 addresses; nullopt when netlink is unavailable.
std::optional<IPv6AddressFlags> dumpIPv6AddressFlags();

// Adds the RTM_NEWADDR entries of one received netlink buffer to `out`.
// Returns false once the dump is complete (NLMSG_DONE) or failed (NLMSG_ERROR
// for the request, in which case `failed` is set). Any bytes are accepted.
bool parseAddressDumpChunk(std::span<const uint8_t> buf, IPv6AddressFlags& out, bool& failed);

}  // namespace tessaro::network
