#include "network/connect_wait.h"

#include "base/wake_fd.h"
#include "network/socket_sys.h"

namespace tessaro::network {

base::Result<short> WaitForConnect(const base::Context& ctx, int fd) {
  for (;;) {
    auto r = ctx.PollFd(fd, base::kPollOut, kConnectCheckEvery);
    if (!r || *r != 0) return r;
    if (sys::PendingError(fd) != 0) return static_cast<short>(base::kPollOut);
  }
}

}  // namespace tessaro::network
