// The Linux form of refuseSegmentationOffload: a UDP socket without checksums
// gets no GSO from the kernel.
#include <sys/socket.h>

#include "test_support.h"

namespace tessaro::relay::testing {

bool refuseSegmentationOffload(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one) == 0;
}

}  // namespace tessaro::relay::testing
