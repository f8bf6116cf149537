// Keeps the Status of a handshake reply inside one datagram. The status lists
// what the LAN reports (consoles, the router's texts), so without a bound a
// LAN host could make every pong and hello-ack too large to send, or turn a
// replayed probe into a large reply. FitStatus keeps, in this order and as
// long as the encoded JSON fits the room:
//   1. the base station's own fields (name, port, LAN and external IPv4,
//      version, capabilities) — always, even when they alone do not fit;
//   2. the global IPv6 addresses, in their order of preference;
//   3. the health digest, whole or not at all;
//   4. the hosts, in list order; the first one that does not fit ends the
//      list (so hosts are dropped from its end).
// Pure functions on plain values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/status.h"

namespace tessaro::protocol {

// Bytes left for the Status JSON in a sealed datagram of `datagramSize`
// bytes carrying a pong, a hello-ack with the agreed capabilities, or a punch
// for a knock ID of `knockIDBytes`; 0 when nothing is left.
size_t StatusRoomInPong(size_t datagramSize);
size_t StatusRoomInHelloAck(size_t datagramSize, uint16_t agreedCaps);
size_t StatusRoomInPunch(size_t datagramSize, size_t knockIDBytes);

// The status cut to `room` bytes of JSON as described above.
Status FitStatus(Status s, size_t room);

}  // namespace tessaro::protocol
