// The wait for a stream connection started in the background
// (sys::StartConnect): the socket is polled for writability in short slices
// and its pending error read after each, so a refused connect ends the wait
// at once even where the poll never reports it (WSAPoll before Windows 10
// 2004 leaves a refused connect unreported until the caller's time-out).
// Stateless; thread-safe.
#pragma once

#include <chrono>

#include "base/context.h"

namespace tessaro::network {

// How often the pending error is read while the poll reports nothing.
inline constexpr std::chrono::milliseconds kConnectCheckEvery{100};

// As ctx.PollFd(fd, kPollOut): the poll's revents once the connection is made
// or has failed (sys::PendingError tells which), or the context's error when
// it ends first (its deadline is the dial's time-out).
base::Result<short> WaitForConnect(const base::Context& ctx, int fd);

}  // namespace tessaro::network
