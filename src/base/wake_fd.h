// The operating-system side of the base layer's cancellable waits: a wake
// descriptor (readable while signalled) and a poll over a few descriptors.
// On Linux the descriptor is an eventfd and the poll is poll(2); on Windows
// it is a loopback UDP socket connected to itself and the poll is WSAPoll,
// so a wake descriptor waits beside the program's own sockets. Every call is
// thread-safe; the owner of a descriptor closes it once, after its last use.
#pragma once

#include <chrono>
#include <string>

namespace tessaro::base {

// The readiness bits of PollFds and Context::PollFd for "readable" and
// "writable" on this system (poll(2) and WSAPoll differ).
#ifdef _WIN32
inline constexpr short kPollIn = 0x0100 | 0x0200;  // POLLRDNORM | POLLRDBAND
inline constexpr short kPollOut = 0x0010;          // POLLWRNORM
#else
inline constexpr short kPollIn = 0x001;   // POLLIN
inline constexpr short kPollOut = 0x004;  // POLLOUT
#endif

namespace sys {

// A new wake descriptor, not signalled; -1 when the system refuses one, with
// the system's error code in `*err`.
int NewWakeFd(int* err);
// "eventfd: <system message>" (Windows: "wake socket: ...") for that code.
std::string WakeFdErrorText(int err);
void CloseWakeFd(int fd);
// Makes the descriptor readable; repeated signals coalesce.
void SignalWakeFd(int fd);
// Clears the signal; true when the descriptor was signalled.
bool DrainWakeFd(int fd);

struct PollEntry {
  int fd;
  short events;
  short revents;
};
// Waits up to `ms` milliseconds (negative: no limit) for one of the entries;
// the number of ready entries, 0 on time-out, or -1 with `error` set.
// Interrupted waits are resumed inside.
int PollFds(PollEntry* entries, int count, int ms, std::string* error);
// The same with a time-out of finer grain (negative: no limit): Linux waits
// to the nanosecond, Windows to the next whole millisecond. An interrupted
// wait returns 0 here, so the caller computes its deadline again.
int PollFdsFor(PollEntry* entries, int count, std::chrono::nanoseconds timeout, std::string* error);

}  // namespace sys
}  // namespace tessaro::base
