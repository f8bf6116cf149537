// A timed datagram read, so that every latency figure of a path is
// taken at the same points whichever program receives: up to kBatch
// datagrams per recvmmsg, the read time taken once as the call returns
// (before any datagram is handled, so handling one does not delay the stamp
// of the next), and for each datagram the kernel's arrival time at the
// socket (SO_TIMESTAMPNS), which leaves out the receiver's own wake-up.
// Both times are on CLOCK_MONOTONIC, the clock the lab media source stamps.
//
// Not thread-safe: one per receiving thread. The descriptor stays the
// caller's; timestamps are switched on for each new descriptor it is given.
// Header-only.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessaro::network {

class TimedReceiver {
 public:
  static constexpr int kBatch = 32;

  explicit TimedReceiver(size_t bufSize)
      : bufSize_(bufSize), buf_(bufSize * kBatch), msgs_(kBatch), iov_(kBatch), ctl_(kBatch * kCtl) {}

  // One non-blocking read on fd: the number of datagrams taken, or -1 with
  // errno set (EAGAIN when none waits).
  int receive(int fd) {
    if (fd != fd_) {
      int on = 1;
      (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      fd_ = fd;
    }
    for (int i = 0; i < kBatch; ++i) {
      iov_[i] = {buf_.data() + size_t(i) * bufSize_, bufSize_};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = ctl_.data() + size_t(i) * kCtl;
      msgs_[i].msg_hdr.msg_controllen = kCtl;
    }
    int n = recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    readNanos_ = clockNanos(CLOCK_MONOTONIC);
    // The kernel stamps with the real-time clock; this read's offset turns
    // the stamps to the monotonic one.
    offset_ = clockNanos(CLOCK_REALTIME) - clockNanos(CLOCK_MONOTONIC);
    return n;
  }
  const uint8_t* data(int i) const { return buf_.data() + size_t(i) * bufSize_; }
  size_t length(int i) const { return msgs_[i].msg_len; }
  bool truncated(int i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // CLOCK_MONOTONIC nanoseconds as the read returned.
  int64_t readNanos() const { return readNanos_; }
  // CLOCK_MONOTONIC nanoseconds at which datagram i reached the socket; 0
  // when the kernel gave no stamp.
  int64_t arrivalNanos(int i) const {
    const msghdr& h = msgs_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec - offset_;
      }
    }
    return 0;
  }

 private:
  static constexpr size_t kCtl = CMSG_SPACE(sizeof(timespec));
  static int64_t clockNanos(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  size_t bufSize_;
  std::vector<uint8_t> buf_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<uint8_t> ctl_;
  int fd_ = -1;
  int64_t readNanos_ = 0;
  int64_t offset_ = 0;
};

}  // namespace tessaro::network
