// The downlink pieces a session holds, named once for the relay: traffic
// classes, the pacer, the media ring and the adaptive FEC controller of the
// protocol package. Not thread-safe: the owner holds the session's downlink
// mutex around every call.
#pragma once

#include "protocol/adaptive_fec.h"
#include "protocol/media_ring.h"
#include "protocol/pacer.h"
#include "protocol/packet_buffer.h"

namespace tessaro::relay {

using protocol::AdaptiveFECController;
using protocol::ClassifyDownlinkWithMode;
using protocol::DownlinkClass;
using protocol::DownlinkControl;
using protocol::DownlinkPacer;
using protocol::DownlinkParity;
using protocol::DownlinkRetransmit;
using protocol::DownlinkVideo;
using protocol::IsImmediate;
using protocol::MediaRingBuffer;
using protocol::ParseStreamClassifierMode;
using protocol::QueuedPacket;
using PacerWake = protocol::WakeDelay;
using protocol::PacketBuffer;
using protocol::PacketPool;

// A NACK is answered only for media younger than this; the media ring keeps
// payloads that long and lets go of older ones.
inline constexpr auto kNackLookupMaxAge = std::chrono::milliseconds(200);

}  // namespace tessaro::relay
