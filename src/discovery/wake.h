// Waking machines on the home LAN: the console wake-up message (sent by
// Scanner::Wake) and the standard Wake-on-LAN magic packet. Only sends; no
// answer is read. Pure builders plus blocking senders that open their own
// socket per call and share nothing, so any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace tessaro::discovery {

using MAC = std::array<uint8_t, 6>;

// 1 to 16 hexadecimal digits (after trimming and cutting at a zero byte).
std::optional<uint64_t> WakeupCredential(std::string_view text);
// The wake-up datagram; the credential travels in decimal.
base::Bytes WakeupRequest(std::string_view kind, uint64_t credential);

// aa:bb:cc:dd:ee:ff, AA-BB-CC-DD-EE-FF, aabb.ccdd.eeff or aabbccddeeff.
base::Result<MAC> ParseMAC(std::string_view text);
// "AA:BB:CC:DD:EE:FF".
std::string FormatMAC(const MAC& mac);
// Six 0xFF bytes, then the address sixteen times: 102 bytes.
base::Bytes BuildWOLMagicPacket(const MAC& mac);

// "host:port" destinations for a device: the given broadcast, the device
// itself and its /24 broadcast, the local /24 broadcast, then the limited
// broadcast, without repeats.
std::vector<std::string> buildWOLTargets(std::string_view deviceIP, std::string_view broadcastIP,
                                         std::string_view localIP);

// Sends the magic packet three rounds to every target from a socket bound to
// localIP (empty: any). iface is carried for callers and not consulted.
// Blocks about 100 ms; a cancelled context skips the remaining rounds.
base::Status SendWOLToAddrs(const base::Context& ctx, std::string_view mac,
                            const std::vector<std::string>& targets, std::string_view localIP,
                            std::string_view iface);
base::Status SendWOL(const base::Context& ctx, std::string_view mac, std::string_view deviceIP,
                     std::string_view broadcastIP, std::string_view localIP, std::string_view iface);

}  // namespace tessaro::discovery
