/*
 * Unpacks the frame number and unit counts from a video packet's big-endian header, returning a
 * default, invalid VideoHeader for other payloads.
 */
#include "protocol/video.h"

namespace tessaro::protocol {
namespace {

constexpr size_t kVideoHeaderMinSize = 24;
constexpr uint8_t kPacketTypeMask = 0x0F;
constexpr uint8_t kVideoPacketType = 2;

}  // namespace

VideoHeader ParseVideoHeader(base::ByteView payload) {
  VideoHeader h;
  if (payload.size() < kVideoHeaderMinSize || (payload[0] & kPacketTypeMask) != kVideoPacketType) return h;
  h.FrameIndex = static_cast<uint16_t>(payload[3] << 8 | payload[4]);
  uint32_t w =
      uint32_t{payload[5]} << 24 | uint32_t{payload[6]} << 16 | uint32_t{payload[7]} << 8 | payload[8];
  h.UnitIndex = static_cast<uint16_t>(w >> 21);
  int totalMinusOne = static_cast<int>((w >> 10) & 0x7FF);
  int fecUnits = static_cast<int>(w & 0x3FF);
  // A stored total of 9 with 2 FEC units means 10 units, 8 of them data; inconsistent counts clamp
  // to 0.
  int source = totalMinusOne - fecUnits + 1;
  h.SourceUnits = source < 0 ? 0 : source;
  h.Valid = true;
  return h;
}

}  // namespace tessaro::protocol
