// Batched datagram input and output for the hot paths. DatagramReader takes
// up to its batch size of waiting datagrams with one recvmmsg into buffers
// the caller lends it. With GRO switched on (UDP_GRO) the kernel may hand
// over a run of equal-size datagrams from one sender as one coalesced
// buffer; the reader reports the segment size the kernel gives with it, and
// the caller takes the datagrams back out in segment-size steps (the last
// may be shorter). Lend slots of kMaxCoalesced bytes then: a smaller slot
// would cut the run and lose its tail. DatagramSender collects the datagrams of one pass in
// its own buffer and hands them to the kernel with one sendmmsg; runs of
// datagrams to the same destination with equal sizes (the last may be
// shorter) go as one UDP GSO message (UDP_SEGMENT), which the kernel cuts
// into the same datagrams. Where the kernel refuses GSO on a socket the
// sender switches to plain messages for good and sends the refused run again,
// so what arrives is the same either way.
//
// Windows has neither batch calls nor GSO: there the reader takes the waiting
// datagrams with one recvfrom each (WSARecvFrom, for the spill buffer) and
// the sender sends each datagram with its own sendto, behind the same
// interface; gsoEnabled() is always false.
//
// Neither class is thread-safe: each belongs to the one task that reads or
// sends with it. The descriptor stays the caller's; buffers lent to a reader
// must outlive the receive call that fills them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/socket_sys.h"

namespace tessaro::network {

// The receive flag for a read that returns at once when nothing waits
// (Windows sockets of this layer never wait: 0 there).
#ifdef _WIN32
inline constexpr int kReceiveDontWait = 0;
#else
inline constexpr int kReceiveDontWait = MSG_DONTWAIT;
#endif

class DatagramReader {
 public:
  explicit DatagramReader(int maxBatch);
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;

  // The most bytes one coalesced read can carry.
  static constexpr size_t kMaxCoalesced = 65536;

  int maxBatch() const { return static_cast<int>(slots_.size()); }
  // Asks the kernel to coalesce on fd (UDP_GRO); false when it refuses, and
  // reads then stay one datagram each.
  bool enableGRO(int fd);
  bool groEnabled() const { return gro_; }
  // Lends slot i a buffer of cap bytes, and optionally a second one that
  // takes the rest of a datagram larger than the first.
  void setBuffer(int i, uint8_t* data, size_t cap, uint8_t* spill = nullptr, size_t spillCap = 0);
  // One recvmmsg into the first `count` slots (0 or less: all) with `flags`
  // (kReceiveDontWait for a non-blocking read). The number of datagrams
  // taken, or -1 with errno set (Windows: as many recvfrom calls as
  // datagrams wait, at least one; -1 with the socket error set when the
  // first fails, including WSAEWOULDBLOCK when none waits).
  int receive(int fd, int flags, int count = 0);
#ifdef _WIN32
  size_t length(int i) const { return slots_[i].len; }
  bool truncated(int i) const { return slots_[i].truncated; }
  size_t segmentSize(int i) const { return slots_[i].len; }  // no coalescing here
  const sockaddr_storage& from(int i) const { return slots_[i].from; }
  socklen_t fromLen(int i) const { return slots_[i].fromLen; }

 private:
  struct slot {
    uint8_t* data = nullptr;
    size_t cap = 0;
    uint8_t* spill = nullptr;
    size_t spillCap = 0;
    size_t len = 0;
    bool truncated = false;
    sockaddr_storage from{};
    socklen_t fromLen = 0;
  };
  std::vector<slot> slots_;
  bool gro_ = false;
};
#else
  // Bytes of datagram i (spill included); truncated when it did not fit.
  size_t length(int i) const { return slots_[i].msg.msg_len; }
  bool truncated(int i) const { return (slots_[i].msg.msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // The length of each datagram in slot i: the kernel's segment size for a
  // coalesced run, else length(i).
  size_t segmentSize(int i) const {
    size_t seg = slots_[i].segment;
    return seg != 0 && seg < length(i) ? seg : length(i);
  }
  const sockaddr_storage& from(int i) const { return slots_[i].from; }
  socklen_t fromLen(int i) const { return slots_[i].msg.msg_hdr.msg_namelen; }

 private:
  struct slot {
    mmsghdr msg{};
    iovec iov[2]{};
    sockaddr_storage from{};
    size_t segment = 0;  // from the UDP_GRO message; 0: one datagram
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))]{};
  };
  std::vector<slot> slots_;
  std::vector<mmsghdr> msgs_;
  bool gro_ = false;
};
#endif

class DatagramSender {
 public:
  // Room for maxDatagrams datagrams of up to maxDatagramSize bytes each.
  DatagramSender(int maxDatagrams, size_t maxDatagramSize);
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  // Where the next datagram is written (maxDatagramSize bytes of room), or
  // nullptr when the batch is full and must be flushed first.
  uint8_t* next();
  // Appends the len bytes just written at next() as a datagram to `to`.
  void commit(size_t len, const sockaddr* to, socklen_t toLen);
  size_t pending() const { return entries_.size(); }
  // Sends every pending datagram on fd and empties the batch. Send errors
  // drop the datagram concerned, as a lost packet would be, and count in
  // dropped(). Returns how many datagrams the kernel accepted. Windows waits
  // out a full send buffer for a short while (network/send_wait.h); once a
  // wait ran out, the rest of the batch is tried without waiting.
  size_t flush(int fd);
  // Drops the pending datagrams unsent.
  void clear();

  // GSO is on until the kernel refuses it once (or it is switched off here).
  // Windows: always off.
  bool gsoEnabled() const { return gso_; }
  void setGSO(bool on);
  // Counters since construction: kernel calls made, GSO messages sent, and
  // runs sent again as plain datagrams after a refusal.
  uint64_t syscalls() const { return syscalls_; }
  uint64_t gsoMessages() const { return gsoMessages_; }
  uint64_t gsoFallbacks() const { return gsoFallbacks_; }
  // Datagrams dropped by flush because the system refused them.
  uint64_t dropped() const { return dropped_; }

 private:
  struct entry {
    size_t offset = 0;
    size_t len = 0;
    sockaddr_storage to{};
    socklen_t toLen = 0;
  };
  struct message {
    size_t first = 0;  // entry index
    size_t count = 0;
    size_t segment = 0;  // 0: a plain datagram
  };
  bool sameDestination(const entry& a, const entry& b) const;
  // Groups entries from `first` on into messages; returns the message count.
  size_t build(size_t first);

  size_t maxDatagramSize_;
  // Left uninitialised: only the part the passes fill becomes resident.
  size_t bufSize_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  std::vector<entry> entries_;
  std::vector<message> plan_;
#ifdef _WIN32
  size_t maxEntries_ = 0;
  bool gso_ = false;
#else
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<uint8_t> control_;
  bool gso_ = true;
#endif
  uint64_t syscalls_ = 0;
  uint64_t gsoMessages_ = 0;
  uint64_t gsoFallbacks_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace tessaro::network
