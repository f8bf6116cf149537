// Reading the PlayStation video packet header that the console streams to the
// relay, so that the Reed-Solomon encoder can tell keyframes (which span many
// units) from ordinary frames. Pure functions over the payload bytes.
#pragma once

#include <cstdint>

#include "base/encoding.h"

namespace tessaro::protocol {

struct VideoHeader {
  uint16_t FrameIndex = 0;
  uint16_t UnitIndex = 0;  // position of this packet in its frame
  int SourceUnits = 0;     // units of the frame that carry data (not the console's own FEC)
  bool Valid = false;
};

// A payload is a video packet when it has at least 24 bytes and the low four
// bits of its first byte are 2; anything else gives Valid = false.
VideoHeader ParseVideoHeader(base::ByteView payload);

}  // namespace tessaro::protocol
