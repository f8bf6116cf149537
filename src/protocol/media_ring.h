// MediaRingBuffer keeps the media a session sent during the last moments, by
// media sequence, so that packets the phone reports lost can be sent again.
// It numbers the media as it stores it. No lock of its own: the session's
// downlink mutex guards every call. Time comes in as `now`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"

namespace tessaro::protocol {

inline constexpr size_t kMediaRingSlots = 4096;
// Lookup's age limit when the caller gives none.
inline constexpr auto kMediaRingDefaultMaxAge = std::chrono::milliseconds(400);

class MediaRingBuffer {
 public:
  MediaRingBuffer();

  // Numbers the payload with the next media sequence and keeps it (without a
  // copy), overwriting the packet stored 4096 sequences earlier.
  uint16_t StoreOwned(base::Bytes payload, base::MonoTime now);
  // The payload stored under seq when it is at most maxAge old (0 or less
  // means 400 ms). The view lives until the slot is overwritten or reset.
  std::optional<base::ByteView> Lookup(uint16_t seq, base::MonoTime now,
                                       base::Duration maxAge = base::Duration::zero()) const;
  uint16_t NextSeq() const { return nextSeq_; }
  // Forgets every packet and numbers from 0 again.
  void Reset();

 private:
  struct mediaSlot {
    bool occupied = false;
    uint16_t seq = 0;
    base::MonoTime timestamp{};
    base::Bytes payload;
  };

  std::vector<mediaSlot> slots_;
  uint16_t nextSeq_ = 0;
};

}  // namespace tessaro::protocol
