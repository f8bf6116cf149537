// PacketBuffer is a reference-counted handle to one datagram's bytes, so the
// pacer queue, the media ring and the downlink pass share a payload instead
// of copying it. Buffers come from a PacketPool of fixed-size slots, which
// stops allocating once it has grown to the flow's working set, or from the
// heap at exact size (payloads larger than a slot, tests). Every buffer has
// kPacketHeadroom bytes in front of its payload, so a small header can be
// written there and header and payload sealed as one piece without a copy.
//
// Handles may be copied, moved and dropped on any thread, and PacketPool is
// thread-safe; a slot goes back to its pool when its last handle goes, even
// after the pool object itself is gone. The payload is written only while one
// handle exists (by the reader that fills it) and is read-only once shared;
// the headroom belongs to the single task that seals the buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/encoding.h"

namespace tessaro::protocol {

inline constexpr size_t kPacketHeadroom = 8;

namespace detail {
struct packetPoolCore;
struct packetBlock {
  std::atomic<uint32_t> refs{1};
  uint32_t size = 0;
  uint32_t capacity = 0;
  packetPoolCore* pool = nullptr;  // nullptr: from the heap
};
inline constexpr size_t kPacketBlockHeader = 32;
static_assert(sizeof(packetBlock) + kPacketHeadroom <= kPacketBlockHeader, "header and headroom fit");
void releaseBlock(packetBlock* b);
}  // namespace detail

class PacketBuffer {
 public:
  PacketBuffer() = default;
  PacketBuffer(const PacketBuffer& o) : b_(o.b_) {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  PacketBuffer(PacketBuffer&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  PacketBuffer& operator=(const PacketBuffer& o) {
    PacketBuffer(o).swap(*this);
    return *this;
  }
  PacketBuffer& operator=(PacketBuffer&& o) noexcept {
    PacketBuffer(std::move(o)).swap(*this);
    return *this;
  }
  ~PacketBuffer() { reset(); }

  // A heap buffer holding a copy of `bytes`.
  static PacketBuffer Copy(base::ByteView bytes);
  // An empty heap buffer with room for `capacity` bytes.
  static PacketBuffer Heap(size_t capacity);

  explicit operator bool() const { return b_ != nullptr; }
  void reset() {
    if (b_) detail::releaseBlock(std::exchange(b_, nullptr));
  }
  void swap(PacketBuffer& o) noexcept { std::swap(b_, o.b_); }

  uint8_t* data() { return payloadOf(b_); }
  const uint8_t* data() const { return payloadOf(b_); }
  size_t size() const { return b_ ? b_->size : 0; }
  size_t capacity() const { return b_ ? b_->capacity : 0; }
  // Sets the payload length; at most capacity().
  void setSize(size_t n) { b_->size = static_cast<uint32_t>(n < b_->capacity ? n : b_->capacity); }
  base::ByteView view() const { return {data(), size()}; }
  // The n bytes just in front of the payload (n at most kPacketHeadroom).
  uint8_t* headroom(size_t n) { return data() - n; }

 private:
  friend class PacketPool;
  explicit PacketBuffer(detail::packetBlock* b) : b_(b) {}
  static uint8_t* payloadOf(detail::packetBlock* b) {
    return b ? reinterpret_cast<uint8_t*>(b) + detail::kPacketBlockHeader : nullptr;
  }

  detail::packetBlock* b_ = nullptr;
};

class PacketPool {
 public:
  static constexpr size_t kSlotSize = 2048;
  static constexpr size_t kSlotCapacity = kSlotSize - detail::kPacketBlockHeader;

  // The pool grows by slotsPerChunk slots whenever it runs dry.
  explicit PacketPool(size_t slotsPerChunk = 64);
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // An empty buffer of kSlotCapacity bytes.
  PacketBuffer Acquire();
  // Slots made so far and slots waiting unused, for memory accounting.
  size_t SlotCount() const;
  size_t FreeCount() const;

 private:
  detail::packetPoolCore* core_;
};

}  // namespace tessaro::protocol
