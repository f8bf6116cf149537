#include "protocol/media_ring.h"

#include <utility>

namespace tessaro::protocol {
namespace {

constexpr uint16_t kSlotMask = kMediaRingSlots - 1;
static_assert((kMediaRingSlots & (kMediaRingSlots - 1)) == 0, "slot index is a mask");

}  // namespace

MediaRingBuffer::MediaRingBuffer() : slots_(kMediaRingSlots) {}

uint16_t MediaRingBuffer::StoreOwned(base::Bytes payload, base::MonoTime now) {
  uint16_t seq = nextSeq_++;
  mediaSlot& slot = slots_[seq & kSlotMask];
  slot.occupied = true;
  slot.seq = seq;
  slot.timestamp = now;
  slot.payload = std::move(payload);
  return seq;
}

std::optional<base::ByteView> MediaRingBuffer::Lookup(uint16_t seq, base::MonoTime now,
                                                      base::Duration maxAge) const {
  if (maxAge <= base::Duration::zero()) maxAge = kMediaRingDefaultMaxAge;
  const mediaSlot& slot = slots_[seq & kSlotMask];
  if (!slot.occupied || slot.seq != seq || now - slot.timestamp > maxAge) return std::nullopt;
  return base::ByteView(slot.payload);
}

void MediaRingBuffer::Reset() {
  for (mediaSlot& slot : slots_) slot = mediaSlot{};
  nextSeq_ = 0;
}

}  // namespace tessaro::protocol
