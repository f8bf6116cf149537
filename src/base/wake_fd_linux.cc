/*
 * Implements wake descriptors as eventfd counters and waits on them with poll or ppoll. A signal
 * adds to the counter, which makes the descriptor readable until a drain resets it.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/wake_fd.h"

namespace tessaro::base::sys {

// The header spells these bits out as numbers; this stops the build if they differ from the
// system's.
static_assert(kPollIn == POLLIN && kPollOut == POLLOUT);

int NewWakeFd(int* err) {
  // Non-blocking, so DrainWakeFd returns false at once when nothing was signalled.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) *err = errno;
  return fd;
}

std::string WakeFdErrorText(int err) { return std::string("eventfd: ") + std::strerror(err); }

void CloseWakeFd(int fd) {
  if (fd >= 0) close(fd);
}

void SignalWakeFd(int fd) {
  uint64_t one = 1;
  // The write would fail with EAGAIN only on a full counter, and the descriptor is readable then
  // anyway.
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

bool DrainWakeFd(int fd) {
  uint64_t count = 0;
  // One read takes the whole count and zeroes it, so three signals need one drain.
  return read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

int PollFds(PollEntry* entries, int count, int ms, std::string* error) {
  pollfd fds[4];
  if (count > 4) count = 4;
  for (int i = 0; i < count; ++i) fds[i] = {entries[i].fd, entries[i].events, 0};
  for (;;) {
    int n = poll(fds, static_cast<nfds_t>(count), ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return -1;
    }
    for (int i = 0; i < count; ++i) entries[i].revents = fds[i].revents;
    return n;
  }
}

int PollFdsFor(PollEntry* entries, int count, std::chrono::nanoseconds timeout, std::string* error) {
  pollfd fds[4];
  if (count > 4) count = 4;
  for (int i = 0; i < count; ++i) fds[i] = {entries[i].fd, entries[i].events, 0};
  timespec ts{};
  timespec* limit = nullptr;
  if (timeout.count() >= 0) {
    // 1.5 seconds splits into tv_sec 1 and tv_nsec 500000000.
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    limit = &ts;
  }
  int n = ppoll(fds, static_cast<nfds_t>(count), limit, nullptr);
  if (n < 0 && errno == EINTR) n = 0;
  if (n < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  for (int i = 0; i < count; ++i) entries[i].revents = fds[i].revents;
  return n;
}

}  // namespace tessaro::base::sys
