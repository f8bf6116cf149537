// The Windows form of refuseSegmentationOffload: Windows sends every datagram
// by itself, the path a refusal leads to on Linux.
#include "test_support.h"

namespace tessaro::relay::testing {

bool refuseSegmentationOffload(int) { return true; }

}  // namespace tessaro::relay::testing
