// ReliableChannel is the ordered, acknowledged, retransmitted message stream
// that each session lays over its sealed datagrams. It turns messages into
// wire frames, wire frames back into in-order messages plus an acknowledgement
// payload, digests acknowledgements and names the frames due for resending.
// It knows nothing of sockets or sealing; time comes in as `now`. Every method
// takes the channel's own mutex, so one channel may be shared by the read
// loops, the ticker and the senders at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/wake_queue.h"

namespace tessaro::protocol {

// Wire frame: seq(4) ack(4) channel(1) subtype(1) flags(1) body.
inline constexpr size_t kReliableFrameHeaderSize = 11;
inline constexpr size_t kReliableMaxFrameBody = 900;
inline constexpr uint8_t kReliableFlagMoreFragments = 0x01;
// Acknowledgement payload: cumulative(4) selective bitmap(4).
inline constexpr size_t kReliableAckSize = 8;
// Frames further than this ahead of the next expected one are dropped.
inline constexpr uint32_t kReliableReceiveWindow = 64;
// Frames retransmitted this often without an acknowledgement end the session.
inline constexpr int kReliableMaxRetries = 24;
// Largest message one channel reassembles; a peer that sends more fragments
// than this breaks the channel instead of growing the buffer without bound.
inline constexpr size_t kReliableMaxMessageSize = size_t{1} << 20;

using ReliableAck = std::array<uint8_t, kReliableAckSize>;

struct DeliveredMessage {
  uint8_t Channel = 0;
  uint8_t SubType = 0;
  base::Bytes Body;
};

// WireFrames is a list of wire frames kept in one flat buffer. Clear() keeps
// the capacity, so a caller that reuses one list allocates nothing once warm.
class WireFrames {
 public:
  class Iterator {
   public:
    Iterator(const WireFrames* list, size_t index) : list_(list), index_(index) {}
    base::ByteView operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

   private:
    const WireFrames* list_;
    size_t index_;
  };

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  base::ByteView operator[](size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return base::ByteView(data_.data() + begin, ends_[i] - begin);
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, ends_.size()); }
  void clear() {
    data_.clear();
    ends_.clear();
  }
  void Append(base::ByteView frame);
  // Keeps the first `count` frames.
  void Truncate(size_t count);

 private:
  base::Bytes data_;
  std::vector<size_t> ends_;
};

struct ReliableReceiveResult {
  // Messages completed by this frame, in delivery order.
  std::vector<DeliveredMessage> Messages;
  // To be sent back at once whenever Ok is true, even with no message.
  ReliableAck Ack{};
  // False only for input shorter than a frame header.
  bool Ok = false;
  // The peer sent a message larger than kReliableMaxMessageSize. The channel
  // delivers nothing more and DueRetransmits reports failure; the owner ends
  // the session.
  bool Overflow = false;
};

struct ReliableRetransmits {
  WireFrames Frames;
  // Some frame exhausted its retries (or the channel overflowed); Frames is
  // empty and the owner ends the session.
  bool Failed = false;
};

// AckNotifyQueue is the channel's capacity-one notification queue: a
// WakeQueue that skips the system call while a token is known to be waiting,
// so a stream of acknowledgements that nobody waits for costs no syscalls. A
// waiter polls Fd() and calls TryTake (or calls Take), then re-reads the
// channel's state; a signal skipped just before that re-read is covered by it.
class AckNotifyQueue {
 public:
  int Fd() const { return queue_.Fd(); }
  bool TryTake() {
    bool took = queue_.TryTake();
    pending_.store(false, std::memory_order_release);
    return took;
  }
  bool Take(const base::Context& ctx, base::Duration timeout = base::Duration(-1)) {
    bool took = queue_.Take(ctx, timeout);
    pending_.store(false, std::memory_order_release);
    return took;
  }
  void Signal() {
    if (!pending_.exchange(true, std::memory_order_acq_rel)) queue_.Signal();
  }
  // Ok, or the error met creating the descriptor.
  base::Status InitStatus() const { return queue_.InitStatus(); }

 private:
  base::WakeQueue queue_;
  std::atomic<bool> pending_{false};
};

class ReliableChannel {
 public:
  ReliableChannel();
  // Both directions start at firstSeq instead of 0; the two ends must agree.
  // Sessions use 0; other values let tests cross the 2^32 wrap.
  explicit ReliableChannel(uint32_t firstSeq);
  ReliableChannel(const ReliableChannel&) = delete;
  ReliableChannel& operator=(const ReliableChannel&) = delete;

  // Registers the message for reliable delivery and returns its frames, to be
  // sent now and in order. Bodies above 900 bytes become several fragments.
  WireFrames Enqueue(uint8_t channel, uint8_t subType, base::ByteView body, base::MonoTime now);
  // The same, appending to a list the caller reuses.
  void EnqueueInto(uint8_t channel, uint8_t subType, base::ByteView body, base::MonoTime now,
                   WireFrames& out);

  ReliableReceiveResult Receive(base::ByteView frame);
  // The same, filling a result the caller reuses (its message list is cleared).
  void ReceiveInto(base::ByteView frame, ReliableReceiveResult& out);

  // Digests an acknowledgement payload; shorter than 8 bytes is ignored, bytes
  // beyond 8 are ignored.
  void ProcessAck(base::ByteView payload);

  ReliableRetransmits DueRetransmits(base::MonoTime now);
  // The same, appending to a list the caller reuses; returns Failed.
  bool DueRetransmitsInto(base::MonoTime now, WireFrames& out);

  size_t UnackedCount() const;
  bool HasUnacked() const;
  // Signalled whenever an acknowledgement frees at least one frame; a waiter
  // re-reads UnackedCount after each wake-up.
  AckNotifyQueue& AckNotify() { return ackNotify_; }
  // Ok, or the error met creating the notification queue's descriptor.
  base::Status AckNotifyStatus() const { return ackNotify_.InitStatus(); }

 private:
  struct outboundFrame {
    uint32_t seq = 0;
    // Header and body together; the acknowledgement field is rewritten in
    // place on every (re)transmission.
    base::Bytes wire;
    base::MonoTime lastSent{};
    int retries = 0;
    // Freed by a selective acknowledgement while older frames still wait.
    bool acked = false;
  };
  struct inboundFrame {
    bool parked = false;
    uint8_t channel = 0;
    uint8_t subType = 0;
    uint8_t flags = 0;
    base::Bytes body;
  };

  outboundFrame& unackedAt(uint32_t offset) {
    return unacked_[(unackedHead_ + offset) & (unacked_.size() - 1)];
  }
  outboundFrame& appendUnackedLocked();
  void popAckedFrontLocked();
  bool freeFrameLocked(outboundFrame& f);
  // True when at least one frame was freed.
  bool markCumulativeAckLocked(uint32_t cumulative);
  void signalAckLocked() { ackNotify_.Signal(); }
  void wireData(outboundFrame& f, uint32_t ack) const;
  void deliverLocked(uint8_t channel, uint8_t subType, uint8_t flags, base::ByteView body,
                     std::vector<DeliveredMessage>& out);
  void breakLocked();
  ReliableAck makeAckPayloadLocked() const;

  mutable std::mutex mu_;
  uint32_t nextSendSeq_ = 0;
  // Frames of sequences [unackedHeadSeq_, nextSendSeq_) in a ring whose size
  // is a power of two; slots keep their buffers for reuse.
  std::vector<outboundFrame> unacked_;
  size_t unackedHead_ = 0;
  uint32_t unackedHeadSeq_ = 0;
  size_t unackedSpan_ = 0;
  size_t unackedLive_ = 0;

  uint32_t nextExpectedSeq_ = 0;
  // Slot seq % 64 holds the parked frame of seq; the window is exactly 64 wide,
  // so two parked frames never share a slot.
  std::array<inboundFrame, kReliableReceiveWindow> parked_;
  size_t parkedCount_ = 0;
  std::array<base::Bytes, 256> fragments_;
  bool overflowed_ = false;

  AckNotifyQueue ackNotify_;
};

std::unique_ptr<ReliableChannel> NewReliableChannel();

// True when sequence a comes before b in modulo-2^32 order.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace tessaro::protocol
