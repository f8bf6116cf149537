// MediaRingBuffer keeps the media a session sent during the last moments, by
// media sequence, so that packets the phone reports lost can be sent again.
// It numbers the media as it stores it. Payloads are shared handles
// (PacketBuffer), so keeping one costs no copy and a pass that still sends a
// payload keeps it alive across a Reset. With a retention age the ring lets
// go of payloads older than that as newer ones arrive, so its memory follows
// the stream's rate rather than its 4096 sequence slots. No lock of its own:
// the session's downlink mutex guards every call. Time comes in as `now`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "protocol/packet_buffer.h"

namespace tessaro::protocol {

inline constexpr size_t kMediaRingSlots = 4096;
// Lookup's age limit when the caller gives none.
inline constexpr auto kMediaRingDefaultMaxAge = std::chrono::milliseconds(400);

class MediaRingBuffer {
 public:
  // retain 0 or less: payloads stay until their slot is overwritten.
  explicit MediaRingBuffer(base::Duration retain = base::Duration::zero());

  // Numbers the payload with the next media sequence and keeps the handle,
  // overwriting the packet stored 4096 sequences earlier.
  uint16_t Store(PacketBuffer payload, base::MonoTime now);
  // The same for a plain byte buffer (kept as a heap buffer).
  uint16_t StoreOwned(base::Bytes payload, base::MonoTime now);
  // The payload stored under seq when it is at most maxAge old (0 or less
  // means 400 ms) and still held. The view lives until the slot is
  // overwritten, let go or reset.
  std::optional<base::ByteView> Lookup(uint16_t seq, base::MonoTime now,
                                       base::Duration maxAge = base::Duration::zero()) const;
  // The same as a shared handle (empty when not found), which stays valid
  // whatever the ring does next.
  PacketBuffer LookupBuffer(uint16_t seq, base::MonoTime now,
                            base::Duration maxAge = base::Duration::zero()) const;
  uint16_t NextSeq() const { return nextSeq_; }
  // Payload bytes and packets the ring holds now.
  size_t HeldBytes() const { return heldBytes_; }
  size_t HeldPackets() const { return heldPackets_; }
  // Forgets every packet and numbers from 0 again.
  void Reset();

 private:
  struct mediaSlot {
    bool occupied = false;
    uint16_t seq = 0;
    base::MonoTime timestamp{};
    PacketBuffer payload;
  };

  const mediaSlot* find(uint16_t seq, base::MonoTime now, base::Duration maxAge) const;
  void release(mediaSlot& slot);
  void expire(base::MonoTime now);

  std::vector<mediaSlot> slots_;
  base::Duration retain_;
  uint16_t nextSeq_ = 0;
  uint16_t oldest_ = 0;  // no payload is held for sequences before it
  size_t heldBytes_ = 0;
  size_t heldPackets_ = 0;
};

}  // namespace tessaro::protocol
