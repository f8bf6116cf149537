#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "network/batch_io.h"

namespace tessaro::network {

DatagramReader::DatagramReader(int maxBatch) : slots_(maxBatch > 0 ? maxBatch : 1) {}

void DatagramReader::setBuffer(int i, uint8_t* data, size_t cap, uint8_t* spill, size_t spillCap) {
  slot& s = slots_[i];
  s.data = data;
  s.cap = cap;
  s.spill = spill;
  s.spillCap = spill != nullptr ? spillCap : 0;
}

int DatagramReader::receive(int fd, int, int count) {
  size_t n =
      count > 0 && static_cast<size_t>(count) < slots_.size() ? static_cast<size_t>(count) : slots_.size();
  int got = 0;
  while (static_cast<size_t>(got) < n) {
    slot& s = slots_[got];
    WSABUF bufs[2] = {{static_cast<ULONG>(s.cap), reinterpret_cast<char*>(s.data)},
                      {static_cast<ULONG>(s.spillCap), reinterpret_cast<char*>(s.spill)}};
    DWORD bytes = 0;
    DWORD flags = 0;
    s.fromLen = sizeof s.from;
    int r = WSARecvFrom(static_cast<SOCKET>(fd), bufs, s.spill != nullptr ? 2 : 1, &bytes, &flags,
                        reinterpret_cast<sockaddr*>(&s.from), &s.fromLen, nullptr, nullptr);
    if (r == 0) {
      s.len = bytes;
      s.truncated = false;
      ++got;
      continue;
    }
    int err = WSAGetLastError();
    if (err == WSAEMSGSIZE) {
      // The buffers hold the datagram's first bytes; the rest is gone.
      s.len = s.cap + s.spillCap;
      s.truncated = true;
      ++got;
      continue;
    }
    if (sys::Interrupted(err)) continue;
    // A late ICMP error belongs to an earlier send, not to a datagram.
    if (sys::LateICMPError(err)) continue;
    // Nothing more waits (or the socket failed): what was taken is the
    // batch, and a failure shows on the next call.
    if (got > 0) break;
    WSASetLastError(err);
    return -1;
  }
  return got;
}

DatagramSender::DatagramSender(int maxDatagrams, size_t maxDatagramSize)
    : maxDatagramSize_(maxDatagramSize),
      bufSize_(static_cast<size_t>(maxDatagrams > 0 ? maxDatagrams : 1) * maxDatagramSize),
      buf_(new uint8_t[bufSize_]) {
  maxEntries_ = bufSize_ / maxDatagramSize_;
  entries_.reserve(maxEntries_);
  gso_ = false;
}

uint8_t* DatagramSender::next() {
  if (entries_.size() >= maxEntries_ || used_ + maxDatagramSize_ > bufSize_) return nullptr;
  return buf_.get() + used_;
}

void DatagramSender::commit(size_t len, const sockaddr* to, socklen_t toLen) {
  entry e;
  e.offset = used_;
  e.len = len;
  if (toLen > static_cast<socklen_t>(sizeof e.to)) toLen = sizeof e.to;
  std::memcpy(&e.to, to, toLen);
  e.toLen = toLen;
  entries_.push_back(e);
  used_ += len;
}

void DatagramSender::clear() {
  entries_.clear();
  used_ = 0;
}

bool DatagramSender::sameDestination(const entry& a, const entry& b) const {
  return a.toLen == b.toLen && std::memcmp(&a.to, &b.to, a.toLen) == 0;
}

size_t DatagramSender::build(size_t first) {
  plan_.clear();
  for (size_t i = first; i < entries_.size(); ++i) plan_.push_back(message{i, 1, 0});
  return plan_.size();
}

size_t DatagramSender::flush(int fd) {
  size_t accepted = 0;
  for (const entry& e : entries_) {
    ++syscalls_;
    long n;
    do {
      n = sys::SendTo(fd, buf_.get() + e.offset, e.len, reinterpret_cast<const sockaddr*>(&e.to), e.toLen);
    } while (n < 0 && sys::Interrupted(sys::LastError()));
    // A failed send loses this datagram, as on a failed sendto on Linux.
    if (n >= 0) ++accepted;
  }
  clear();
  return accepted;
}

}  // namespace tessaro::network
