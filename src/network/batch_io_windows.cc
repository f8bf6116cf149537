#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "network/batch_io.h"
#include "network/send_wait.h"

// Windows: no recvmmsg, sendmmsg or UDP GSO. The reader takes what waits
// with one WSARecvFrom per datagram (two buffers, for the spill), the sender
// one sendto per datagram, waiting out a full send buffer. The sockets of this layer are non-blocking, so
// the receive flags are not needed.

namespace tessaro::network {

DatagramReader::DatagramReader(int maxBatch) : slots_(maxBatch > 0 ? maxBatch : 1) {}

// This form reads one datagram per call and asks for no coalescing.
bool DatagramReader::enableGRO(int) { return false; }

void DatagramReader::setBuffer(int i, uint8_t* data, size_t cap, uint8_t* spill, size_t spillCap) {
  slot& s = slots_[i];
  s.data = data;
  s.cap = cap;
  s.spill = spill;
  s.spillCap = spill != nullptr ? spillCap : 0;
}

int DatagramReader::receive(int fd, int /*flags*/, int count) {
  size_t n =
      count > 0 && static_cast<size_t>(count) < slots_.size() ? static_cast<size_t>(count) : slots_.size();
  int got = 0;
  while (static_cast<size_t>(got) < n) {
    slot& s = slots_[static_cast<size_t>(got)];
    WSABUF bufs[2] = {{static_cast<ULONG>(s.cap), reinterpret_cast<char*>(s.data)},
                      {static_cast<ULONG>(s.spillCap), reinterpret_cast<char*>(s.spill)}};
    DWORD bytes = 0, flags = 0;
    INT fromLen = sizeof s.from;
    int r = WSARecvFrom(static_cast<SOCKET>(fd), bufs, s.spill != nullptr ? 2 : 1, &bytes, &flags,
                        reinterpret_cast<sockaddr*>(&s.from), &fromLen, nullptr, nullptr);
    if (r == 0) {
      s.len = bytes;
      s.truncated = (flags & MSG_PARTIAL) != 0;
    } else {
      int err = WSAGetLastError();
      if (err == WSAEMSGSIZE) {
        // The buffers hold the datagram's first bytes; the rest is gone.
        s.len = s.cap + s.spillCap;
        s.truncated = true;
      } else if (got == 0 || err != WSAEWOULDBLOCK) {
        // An error after some datagrams is seen again by the next call.
        if (got > 0) break;
        WSASetLastError(err);
        return -1;
      } else {
        break;
      }
    }
    s.fromLen = fromLen;
    ++got;
  }
  return got;
}

DatagramSender::DatagramSender(int maxDatagrams, size_t maxDatagramSize)
    : maxDatagramSize_(maxDatagramSize),
      bufSize_(static_cast<size_t>(maxDatagrams > 0 ? maxDatagrams : 1) * maxDatagramSize),
      buf_(new uint8_t[bufSize_]) {
  maxEntries_ = bufSize_ / maxDatagramSize_;
  entries_.reserve(maxEntries_);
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
  std::memcpy(&e.to, to, static_cast<size_t>(toLen));
  e.toLen = toLen;
  entries_.push_back(e);
  used_ += len;
}

void DatagramSender::setGSO(bool) {}

void DatagramSender::clear() {
  entries_.clear();
  used_ = 0;
}

size_t DatagramSender::flush(int fd) {
  size_t accepted = 0;
  std::chrono::nanoseconds budget = kSendWaitBudget;
  for (const entry& e : entries_) {
    ++syscalls_;
    long r = SendToWaiting(fd, buf_.get() + e.offset, e.len, reinterpret_cast<const sockaddr*>(&e.to),
                           e.toLen, budget);
    if (r >= 0) {
      ++accepted;
      continue;
    }
    // A failed send loses this datagram only, as on Linux; a buffer that
    // stayed full through a whole wait is not waited for again in this pass.
    ++dropped_;
    if (sys::WouldBlock(WSAGetLastError())) budget = std::chrono::nanoseconds::zero();
  }
  clear();
  return accepted;
}

}  // namespace tessaro::network
