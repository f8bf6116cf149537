// Bounds on what the LAN can make the relay keep about consoles. Discovery
// replies come from any host on the LAN, spoofed sources included, so the
// texts of a reply are cleaned where it is parsed and the list the relay
// keeps is cut to a size no home reaches. Pure functions on plain values.
#pragma once

#include <cstddef>
#include <vector>

#include "discovery/console_info.h"

namespace tessaro::discovery {

// Consoles and LAN hosts kept at most: far above any home, far below what
// one host answering for a whole /24 could plant.
inline constexpr size_t kMaxConsoles = 32;
// Code points kept of a console's name, host ID and running application.
inline constexpr size_t kMaxConsoleTextRunes = 64;

// The record with its texts cleaned of control and bidirectional-override
// characters and cut to kMaxConsoleTextRunes; an empty name after cleaning
// becomes the console's address, as for a reply without a name.
ConsoleInfo CleanConsoleInfo(ConsoleInfo c);
// Cleans every record and keeps the first kMaxConsoles of the list.
void LimitConsoleList(std::vector<ConsoleInfo>& list);

}  // namespace tessaro::discovery
