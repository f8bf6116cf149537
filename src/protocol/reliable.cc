/*
 * Splits messages into numbered frames, resends those left unacknowledged, and rebuilds ordered
 * messages from the frames that arrive. EnqueueInto keeps a copy of each frame in a ring;
 * ReceiveInto and ProcessAck free entries there, and DueRetransmitsInto walks what remains. An
 * arriving frame is delivered, or parked until the gap before it closes, and the resulting
 * nextExpectedSeq_ goes out in acknowledgement payloads and outgoing frame headers. Helpers ending
 * in Locked expect the caller to hold mu_. Once overflowed_ is set, receiving delivers nothing
 * more and resending reports failure.
 */
#include "protocol/reliable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "protocol/packets.h"

namespace tessaro::protocol {
namespace {

// Has to be a power of two, because unackedAt wraps positions with a mask of size minus one;
// doubling keeps that true.
constexpr size_t kInitialUnackedSlots = 64;
constexpr double kBaseRTOSeconds = 0.150;
constexpr double kRTOBackoff = 1.5;
constexpr int kRTOBackoffCap = 6;
constexpr auto kMaxRTO = std::chrono::milliseconds(600);

// The wait before resend number retries+1. Computed the way the peer computes
// it (floating-point seconds truncated to nanoseconds) so both sides agree to
// the nanosecond on the table's boundaries.
const std::array<base::Duration, kRTOBackoffCap + 1>& rtoTable() {
  static const auto table = [] {
    std::array<base::Duration, kRTOBackoffCap + 1> t{};
    for (int k = 0; k <= kRTOBackoffCap; ++k) {
      // Gives 150, 225, 337.5 and 506.25 ms for k = 0 to 3; k = 4 would be about 759 ms, so that
      // entry and the later ones are held at 600 ms.
      double seconds = kBaseRTOSeconds * std::pow(kRTOBackoff, k);
      auto ns = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
      t[k] = std::min<base::Duration>(ns, kMaxRTO);
    }
    return t;
  }();
  return table;
}

base::Duration retransmitTimeout(int retries) { return rtoTable()[std::min(retries, kRTOBackoffCap)]; }

}  // namespace

// ends_ stores where each frame stops, so frame i begins at ends_[i - 1]. Appending may move the
// buffer and invalidate views taken earlier.
void WireFrames::Append(base::ByteView frame) {
  data_.insert(data_.end(), frame.begin(), frame.end());
  ends_.push_back(data_.size());
}

void WireFrames::Truncate(size_t count) {
  if (count >= ends_.size()) return;
  data_.resize(count == 0 ? 0 : ends_[count - 1]);
  ends_.resize(count);
}

ReliableChannel::ReliableChannel() : ReliableChannel(0) {}

ReliableChannel::ReliableChannel(uint32_t firstSeq)
    : nextSendSeq_(firstSeq),
      unacked_(kInitialUnackedSlots),
      unackedHeadSeq_(firstSeq),
      nextExpectedSeq_(firstSeq) {}

std::unique_ptr<ReliableChannel> NewReliableChannel() { return std::make_unique<ReliableChannel>(); }

ReliableChannel::outboundFrame& ReliableChannel::appendUnackedLocked() {
  // A full ring is moved out oldest first, so the oldest lands at index 0. unackedHead_ is reset
  // after the swap because unackedAt still needs the old head during the move.
  if (unackedSpan_ == unacked_.size()) {
    std::vector<outboundFrame> grown(unacked_.size() * 2);
    for (size_t i = 0; i < unackedSpan_; ++i) grown[i] = std::move(unackedAt(static_cast<uint32_t>(i)));
    unacked_.swap(grown);
    unackedHead_ = 0;
  }
  // The slot may still hold an earlier frame's values, so the caller has to set every field.
  outboundFrame& f = unackedAt(static_cast<uint32_t>(unackedSpan_));
  ++unackedSpan_;
  ++unackedLive_;
  return f;
}

void ReliableChannel::popAckedFrontLocked() {
  while (unackedSpan_ > 0 && unackedAt(0).acked) {
    // Head, head sequence and span move together, so unackedHeadSeq_ stays the sequence at offset
    // 0, which ProcessAck relies on. unackedLive_ was already lowered in freeFrameLocked.
    unackedHead_ = (unackedHead_ + 1) & (unacked_.size() - 1);
    ++unackedHeadSeq_;
    --unackedSpan_;
  }
}

bool ReliableChannel::freeFrameLocked(outboundFrame& f) {
  // A repeated acknowledgement ends here, so unackedLive_ drops once per frame.
  if (f.acked) return false;
  f.acked = true;
  f.wire.clear();
  --unackedLive_;
  return true;
}

bool ReliableChannel::markCumulativeAckLocked(uint32_t cumulative) {
  bool removed = false;
  while (unackedSpan_ > 0) {
    outboundFrame& f = unackedAt(0);
    // The cumulative value is the next sequence the peer wants: with frames 5, 6, 7 and value 7,
    // frames 5 and 6 are freed and 7 stays.
    if (!f.acked && !SeqBefore(f.seq, cumulative)) break;
    removed |= freeFrameLocked(f);
    popAckedFrontLocked();
  }
  // A cumulative value more than half the sequence space ahead of the oldest
  // frame makes the newest frames, not the oldest, count as "before" it. The
  // frames before it are always one run touching an end of the list, so the
  // check from the back costs one comparison in the ordinary case.
  for (size_t i = unackedSpan_; i-- > 0;) {
    outboundFrame& f = unackedAt(static_cast<uint32_t>(i));
    if (!SeqBefore(f.seq, cumulative)) break;
    removed |= freeFrameLocked(f);
  }
  return removed;
}

void ReliableChannel::wireData(outboundFrame& f, uint32_t ack) const { WriteU32BE(f.wire.data() + 4, ack); }

void ReliableChannel::breakLocked() {
  overflowed_ = true;
  for (auto& buf : fragments_) base::Bytes().swap(buf);
  for (auto& slot : parked_) {
    slot.parked = false;
    base::Bytes().swap(slot.body);
  }
  parkedCount_ = 0;
}

void ReliableChannel::deliverLocked(uint8_t channel, uint8_t subType, uint8_t flags, base::ByteView body,
                                    std::vector<DeliveredMessage>& out) {
  base::Bytes& buf = fragments_[channel];
  if (buf.size() + body.size() > kReliableMaxMessageSize) {
    // body may view a parked slot whose storage this call releases, so it must not be read
    // afterwards.
    breakLocked();
    return;
  }
  if (flags & kReliableFlagMoreFragments) {
    buf.insert(buf.end(), body.begin(), body.end());
    return;
  }
  DeliveredMessage& m = out.emplace_back();
  m.Channel = channel;
  m.SubType = subType;
  if (!buf.empty()) {
    // The new body is empty, so the swap hands over the gathered fragments without a copy and
    // leaves the channel's buffer empty for its next message.
    m.Body.swap(buf);
    m.Body.insert(m.Body.end(), body.begin(), body.end());
  } else {
    m.Body.assign(body.begin(), body.end());
  }
}

ReliableAck ReliableChannel::makeAckPayloadLocked() const {
  ReliableAck ack{};
  WriteU32BE(ack.data(), nextExpectedSeq_);
  uint32_t bitmap = 0;
  if (parkedCount_ > 0) {
    for (uint32_t j = 0; j < 32; ++j) {
      // nextExpectedSeq_ is itself missing, so bit 0 means the one after it: expecting 10 with 12
      // and 15 parked gives bits 1 and 4, or 0x12. Frames parked 33 to 63 ahead are not reported.
      uint32_t seq = nextExpectedSeq_ + 1 + j;
      if (parked_[seq % kReliableReceiveWindow].parked) bitmap |= uint32_t{1} << j;
    }
  }
  WriteU32BE(ack.data() + 4, bitmap);
  return ack;
}

WireFrames ReliableChannel::Enqueue(uint8_t channel, uint8_t subType, base::ByteView body,
                                    base::MonoTime now) {
  WireFrames out;
  EnqueueInto(channel, subType, body, now, out);
  return out;
}

void ReliableChannel::EnqueueInto(uint8_t channel, uint8_t subType, base::ByteView body, base::MonoTime now,
                                  WireFrames& out) {
  // Held across the whole loop so a message's fragments get consecutive sequences; the receiver
  // joins fragments per channel in sequence order and could otherwise mix two messages.
  std::lock_guard<std::mutex> lock(mu_);
  size_t offset = 0;
  do {
    // The loop body runs at least once, so an empty message still makes one frame. 2000 bytes
    // become 900, 900 and 200, with the flag on the first two.
    size_t len = std::min(kReliableMaxFrameBody, body.size() - offset);
    bool last = offset + len == body.size();
    outboundFrame& f = appendUnackedLocked();
    f.seq = nextSendSeq_++;
    f.lastSent = now;
    f.retries = 0;
    f.acked = false;
    uint8_t header[kReliableFrameHeaderSize];
    WriteU32BE(header, f.seq);
    WriteU32BE(header + 4, nextExpectedSeq_);
    header[8] = channel;
    header[9] = subType;
    header[10] = last ? 0 : kReliableFlagMoreFragments;
    // assign and insert reuse the slot's capacity without zero-filling it first.
    f.wire.assign(header, header + kReliableFrameHeaderSize);
    f.wire.insert(f.wire.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                  body.begin() + static_cast<std::ptrdiff_t>(offset + len));
    out.Append(f.wire);
    offset += len;
  } while (offset < body.size());
}

ReliableReceiveResult ReliableChannel::Receive(base::ByteView frame) {
  ReliableReceiveResult out;
  ReceiveInto(frame, out);
  return out;
}

void ReliableChannel::ReceiveInto(base::ByteView frame, ReliableReceiveResult& out) {
  out.Messages.clear();
  out.Ack = {};
  out.Ok = false;
  out.Overflow = false;
  if (frame.size() < kReliableFrameHeaderSize) return;
  const uint8_t* p = frame.data();
  uint32_t seq = ReadU32BE(p);
  uint32_t ack = ReadU32BE(p + 4);
  uint8_t channel = p[8];
  uint8_t subType = p[9];
  uint8_t flags = p[10];
  base::ByteView body = frame.subspan(kReliableFrameHeaderSize);

  std::lock_guard<std::mutex> lock(mu_);
  if (markCumulativeAckLocked(ack)) signalAckLocked();
  if (!overflowed_) {
    // Unsigned wrap sorts out old frames: expecting 10, sequence 9 gives 4294967295 and matches
    // neither branch, yet an acknowledgement is still built below.
    uint32_t ahead = seq - nextExpectedSeq_;
    if (ahead == 0) {
      // The slot of the next expected sequence is never occupied between
      // calls (the delivery loop empties it), so an in-order frame skips
      // parking and its copy.
      ++nextExpectedSeq_;
      deliverLocked(channel, subType, flags, body, out.Messages);
    } else if (ahead < kReliableReceiveWindow) {
      inboundFrame& slot = parked_[seq % kReliableReceiveWindow];
      if (!slot.parked) {
        slot.parked = true;
        slot.channel = channel;
        slot.subType = subType;
        slot.flags = flags;
        slot.body.assign(body.begin(), body.end());
        ++parkedCount_;
      }
    }
    while (!overflowed_ && parkedCount_ > 0) {
      inboundFrame& slot = parked_[nextExpectedSeq_ % kReliableReceiveWindow];
      if (!slot.parked) break;
      // The slot is released before delivery because an overflow there sets parkedCount_ to 0, and
      // lowering it afterwards would wrap it.
      slot.parked = false;
      --parkedCount_;
      ++nextExpectedSeq_;
      deliverLocked(slot.channel, slot.subType, slot.flags, slot.body, out.Messages);
    }
  }
  // Built after the drain: with 11 and 12 parked, the arrival of 10 yields a cumulative value of
  // 13.
  out.Ack = makeAckPayloadLocked();
  out.Ok = true;
  out.Overflow = overflowed_;
}

void ReliableChannel::ProcessAck(base::ByteView payload) {
  if (payload.size() < kReliableAckSize) return;
  uint32_t cumulative = ReadU32BE(payload.data());
  uint32_t bitmap = ReadU32BE(payload.data() + 4);
  std::lock_guard<std::mutex> lock(mu_);
  if (markCumulativeAckLocked(cumulative)) signalAckLocked();
  if (bitmap == 0) return;
  bool removed = false;
  for (uint32_t d = 1; d <= 32; ++d) {
    if (!(bitmap & (uint32_t{1} << (d - 1)))) continue;
    // Mirrors makeAckPayloadLocked: cumulative 10 with bit 1 names 12. A sequence just behind the
    // ring's head wraps to a huge offset and fails the span check.
    uint32_t offset = cumulative + d - unackedHeadSeq_;
    if (offset < unackedSpan_) removed |= freeFrameLocked(unackedAt(offset));
  }
  popAckedFrontLocked();
  if (removed) signalAckLocked();
}

ReliableRetransmits ReliableChannel::DueRetransmits(base::MonoTime now) {
  ReliableRetransmits out;
  out.Failed = DueRetransmitsInto(now, out.Frames);
  return out;
}

bool ReliableChannel::DueRetransmitsInto(base::MonoTime now, WireFrames& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (overflowed_) return true;
  // out may already hold the caller's frames; on failure those stay and the ones added by this
  // call go.
  size_t start = out.size();
  for (size_t i = 0; i < unackedSpan_; ++i) {
    outboundFrame& f = unackedAt(static_cast<uint32_t>(i));
    if (f.acked) continue;
    if (f.retries >= kReliableMaxRetries) {
      out.Truncate(start);
      return true;
    }
    if (now - f.lastSent >= retransmitTimeout(f.retries)) {
      f.lastSent = now;
      ++f.retries;
      wireData(f, nextExpectedSeq_);
      out.Append(f.wire);
    }
  }
  return false;
}

size_t ReliableChannel::UnackedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unackedLive_;
}

bool ReliableChannel::HasUnacked() const { return UnackedCount() > 0; }

}  // namespace tessaro::protocol
