#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#include "network/batch_io.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tessaro::network {
namespace {

// The kernel's limits for one GSO message: segments per send and the bytes
// of one UDP datagram before segmentation.
constexpr size_t kMaxGSOSegments = 64;
constexpr size_t kMaxGSOBytes = 65000;

// Errors with which the kernel refuses segmentation on a socket or route
// (checksum off, a device without checksum offload, no GSO support).
bool isGSORefusal(int err) { return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP; }

}  // namespace

// msgs_ takes its size from slots_, which works because slots_ is declared first. A batch size
// below 1 becomes 1.
DatagramReader::DatagramReader(int maxBatch) : slots_(maxBatch > 0 ? maxBatch : 1), msgs_(slots_.size()) {}

void DatagramReader::setBuffer(int i, uint8_t* data, size_t cap, uint8_t* spill, size_t spillCap) {
  slot& s = slots_[i];
  s.iov[0] = {data, cap};
  s.iov[1] = {spill, spillCap};
}

bool DatagramReader::enableGRO(int fd) {
  int on = 1;
  gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  return gro_;
}

int DatagramReader::receive(int fd, int flags, int count) {
  size_t n =
      count > 0 && static_cast<size_t>(count) < slots_.size() ? static_cast<size_t>(count) : slots_.size();
  for (size_t i = 0; i < n; ++i) {
    slot& s = slots_[i];
    msghdr& h = msgs_[i].msg_hdr;
    h = {};
    h.msg_name = &s.from;
    h.msg_namelen = sizeof s.from;
    h.msg_iov = s.iov;
    h.msg_iovlen = s.iov[1].iov_base != nullptr ? 2 : 1;
    if (gro_) {
      h.msg_control = s.control;
      h.msg_controllen = sizeof s.control;
    }
    msgs_[i].msg_len = 0;
  }
  int got;
  do {
    got = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(n), flags, nullptr);
  } while (got < 0 && errno == EINTR);
  for (int i = 0; i < got; ++i) {
    slot& s = slots_[i];
    s.msg = msgs_[i];
    s.segment = 0;
    if (!gro_) continue;
    msghdr& h = s.msg.msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != UDP_GRO) continue;
      // The kernel writes the segment size as an int, older ones as a u16.
      if (c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        s.segment = seg > 0 ? static_cast<size_t>(seg) : 0;
      } else if (c->cmsg_len >= CMSG_LEN(sizeof(uint16_t))) {
        uint16_t seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        s.segment = seg;
      }
    }
  }
  return got;
}

DatagramSender::DatagramSender(int maxDatagrams, size_t maxDatagramSize)
    : maxDatagramSize_(maxDatagramSize),
      bufSize_(static_cast<size_t>(maxDatagrams > 0 ? maxDatagrams : 1) * maxDatagramSize),
      buf_(new uint8_t[bufSize_]) {
  size_t n = bufSize_ / maxDatagramSize_;
  // next() refuses once n entries are pending, so this storage does not move while a batch is
  // filled.
  entries_.reserve(n);
  plan_.reserve(n);
  msgs_.resize(n);
  iovs_.resize(n);
  control_.resize(n * CMSG_SPACE(sizeof(uint16_t)));
}

uint8_t* DatagramSender::next() {
  if (entries_.size() >= msgs_.size() || used_ + maxDatagramSize_ > bufSize_) return nullptr;
  return buf_.get() + used_;
}

void DatagramSender::commit(size_t len, const sockaddr* to, socklen_t toLen) {
  entry e;
  e.offset = used_;
  e.len = len;
  if (toLen > sizeof e.to) toLen = sizeof e.to;
  std::memcpy(&e.to, to, toLen);
  e.toLen = toLen;
  entries_.push_back(e);
  // Advances by the real length, not the maximum, leaving no gap between neighbours; build relies
  // on this to cover a run with one iovec.
  used_ += len;
}

void DatagramSender::setGSO(bool on) { gso_ = on; }

void DatagramSender::clear() {
  entries_.clear();
  used_ = 0;
}

bool DatagramSender::sameDestination(const entry& a, const entry& b) const {
  // Compares raw bytes, padding included; a difference there merely prevents a merge.
  return a.toLen == b.toLen && std::memcmp(&a.to, &b.to, a.toLen) == 0;
}

// Lengths 1200, 1200, 700, 1200 to one destination give a message of three with segment 1200 and
// 3100 bytes, then a plain one. The 700 ends the run because the kernel cuts at fixed steps, so
// only the last piece may be shorter. Headers are filled from index 0 whatever first is.
size_t DatagramSender::build(size_t first) {
  plan_.clear();
  size_t i = first;
  while (i < entries_.size()) {
    message m{i, 1, 0};
    if (gso_) {
      const size_t seg = entries_[i].len;
      size_t total = seg;
      size_t j = i + 1;
      // An empty datagram is never merged, as it would leave no trace in the joined bytes.
      while (j < entries_.size() && j - i < kMaxGSOSegments && sameDestination(entries_[i], entries_[j]) &&
             entries_[j].len <= seg && entries_[j].len > 0 && total + entries_[j].len <= kMaxGSOBytes) {
        total += entries_[j].len;
        ++j;
        if (entries_[j - 1].len < seg) break;  // a shorter datagram ends the run
      }
      m.count = j - i;
      if (m.count > 1) m.segment = seg;
    }
    plan_.push_back(m);
    i += m.count;
  }
  for (size_t k = 0; k < plan_.size(); ++k) {
    const message& m = plan_[k];
    const entry& e = entries_[m.first];
    size_t bytes = 0;
    for (size_t j = m.first; j < m.first + m.count; ++j) bytes += entries_[j].len;
    iovs_[k] = {buf_.get() + e.offset, bytes};
    msghdr& h = msgs_[k].msg_hdr;
    h = {};
    h.msg_name = const_cast<sockaddr_storage*>(&e.to);
    h.msg_namelen = e.toLen;
    h.msg_iov = &iovs_[k];
    h.msg_iovlen = 1;
    msgs_[k].msg_len = 0;
    if (m.segment != 0) {
      // Each message has its own slice of control_, since all headers must stay valid during the
      // one sendmmsg call.
      uint8_t* ctl = control_.data() + k * CMSG_SPACE(sizeof(uint16_t));
      std::memset(ctl, 0, CMSG_SPACE(sizeof(uint16_t)));
      h.msg_control = ctl;
      h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t segment = static_cast<uint16_t>(m.segment);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
  }
  return plan_.size();
}

size_t DatagramSender::flush(int fd) {
  size_t accepted = 0;
  size_t total = build(0);
  size_t k = 0;
  while (k < total) {
    ++syscalls_;
    int r = ::sendmmsg(fd, msgs_.data() + k, static_cast<unsigned>(total - k), MSG_NOSIGNAL);
    if (r > 0) {
      for (size_t i = k; i < k + static_cast<size_t>(r); ++i) {
        accepted += plan_[i].count;
        if (plan_[i].segment != 0) ++gsoMessages_;
      }
      k += static_cast<size_t>(r);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (plan_[k].segment != 0 && isGSORefusal(err)) {
      // Plain datagrams from the refused run on; the plan is rebuilt, so the
      // message index starts again at 0.
      gso_ = false;
      ++gsoFallbacks_;
      total = build(plan_[k].first);
      k = 0;
      continue;
    }
    dropped_ += plan_[k].count;
    ++k;  // this datagram is lost, as on a failed sendto
  }
  clear();
  return accepted;
}

}  // namespace tessaro::network
