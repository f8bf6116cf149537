/*
 * Keeps payloads in a fixed array, each at the slot given by the low bits of its sequence, and
 * tracks the bytes and packets held. Store first lets aged payloads go, then takes the next
 * sequence and overwrites that slot. Both lookups go through find, which accepts a slot only if
 * its sequence, payload and age all fit.
 */
#include "protocol/media_ring.h"

#include <utility>

namespace tessaro::protocol {
namespace {

// 65536 is a multiple of 4096, so slots stay consecutive across the sequence wrap: 65535 maps to
// 4095, then 0 to 0.
constexpr uint16_t kSlotMask = kMediaRingSlots - 1;
static_assert((kMediaRingSlots & (kMediaRingSlots - 1)) == 0, "slot index is a mask");

}  // namespace

MediaRingBuffer::MediaRingBuffer(base::Duration retain) : slots_(kMediaRingSlots), retain_(retain) {}

void MediaRingBuffer::release(mediaSlot& slot) {
  if (!slot.payload) return;
  heldBytes_ -= slot.payload.size();
  --heldPackets_;
  slot.payload.reset();
}

// Stores come in time order, so the payloads to let go are the oldest ones:
// walk from the oldest sequence still held until one is young enough.
void MediaRingBuffer::expire(base::MonoTime now) {
  if (retain_ <= base::Duration::zero()) return;
  while (oldest_ != nextSeq_) {
    // Slots further back are already overwritten. With nextSeq_ 4097 and oldest_ 0, slot 0 holds
    // sequence 4096, so the walk resumes at 1.
    if (static_cast<uint16_t>(nextSeq_ - oldest_) > kMediaRingSlots) {
      oldest_ = static_cast<uint16_t>(nextSeq_ - kMediaRingSlots);
      continue;
    }
    mediaSlot& slot = slots_[oldest_ & kSlotMask];
    if (slot.occupied && slot.seq == oldest_ && slot.payload && now - slot.timestamp <= retain_) return;
    if (slot.seq == oldest_) release(slot);
    ++oldest_;
  }
}

uint16_t MediaRingBuffer::Store(PacketBuffer payload, base::MonoTime now) {
  expire(now);
  uint16_t seq = nextSeq_++;
  mediaSlot& slot = slots_[seq & kSlotMask];
  release(slot);
  slot.occupied = true;
  slot.seq = seq;
  slot.timestamp = now;
  // The size must be read before the move below empties payload.
  heldBytes_ += payload.size();
  ++heldPackets_;
  slot.payload = std::move(payload);
  return seq;
}

uint16_t MediaRingBuffer::StoreOwned(base::Bytes payload, base::MonoTime now) {
  return Store(PacketBuffer::Copy(payload), now);
}

const MediaRingBuffer::mediaSlot* MediaRingBuffer::find(uint16_t seq, base::MonoTime now,
                                                        base::Duration maxAge) const {
  if (maxAge <= base::Duration::zero()) maxAge = kMediaRingDefaultMaxAge;
  const mediaSlot& slot = slots_[seq & kSlotMask];
  // After sequence 4101 is stored, a request for 5 reaches the same slot and fails the sequence
  // test.
  if (!slot.occupied || slot.seq != seq || !slot.payload || now - slot.timestamp > maxAge) return nullptr;
  return &slot;
}

std::optional<base::ByteView> MediaRingBuffer::Lookup(uint16_t seq, base::MonoTime now,
                                                      base::Duration maxAge) const {
  const mediaSlot* slot = find(seq, now, maxAge);
  if (slot == nullptr) return std::nullopt;
  return slot->payload.view();
}

PacketBuffer MediaRingBuffer::LookupBuffer(uint16_t seq, base::MonoTime now, base::Duration maxAge) const {
  const mediaSlot* slot = find(seq, now, maxAge);
  return slot != nullptr ? slot->payload : PacketBuffer();
}

void MediaRingBuffer::Reset() {
  for (mediaSlot& slot : slots_) slot = mediaSlot{};
  nextSeq_ = 0;
  oldest_ = 0;
  heldBytes_ = 0;
  heldPackets_ = 0;
}

}  // namespace tessaro::protocol
