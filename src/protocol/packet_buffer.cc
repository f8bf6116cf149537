/*
 * Each block keeps its reference-count header and its payload in one piece of memory, either a
 * slot cut from a chunk or a heap allocation. Acquire takes a slot from the free list under the
 * core's mutex and builds a new header in it. When the last handle goes, releaseBlock destroys the
 * header and returns the slot or frees the heap block. The core goes with the pool's destructor or
 * the final slot's release, whichever comes later.
 */
#include "protocol/packet_buffer.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace tessaro::protocol {
namespace detail {

struct packetPoolCore {
  mutable std::mutex mu;
  std::vector<packetBlock*> free;                  // mu
  std::vector<std::unique_ptr<uint8_t[]>> chunks;  // mu
  size_t slotCount = 0;                            // mu
  size_t outstanding = 0;                          // mu: slots held by handles
  bool ownerGone = false;                          // mu
  size_t slotsPerChunk = 64;

  // Grows by one chunk; mu held.
  void growLocked() {
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[slotsPerChunk * PacketPool::kSlotSize]);
    slotCount += slotsPerChunk;
    // Room for the total, not just the new slots: with 64 per chunk, the second chunk reserves
    // 128.
    free.reserve(slotCount);
    for (size_t i = 0; i < slotsPerChunk; ++i) {
      free.push_back(reinterpret_cast<packetBlock*>(chunk.get() + i * PacketPool::kSlotSize));
    }
    chunks.push_back(std::move(chunk));
  }
};

void releaseBlock(packetBlock* b) {
  // fetch_sub returns the count before the drop, so 1 means this was the last handle. The
  // acquire-release order makes other threads' earlier use of the block happen before its
  // destruction.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Read now, because the pointer lives in the header destroyed below.
  packetPoolCore* core = b->pool;
  if (core == nullptr) {
    b->~packetBlock();
    ::operator delete(b);
    return;
  }
  b->~packetBlock();
  bool last;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    core->free.push_back(b);  // never grows: reserved for every slot
    --core->outstanding;
    last = core->ownerGone && core->outstanding == 0;
  }
  // Deleted only after the guard is gone, since the mutex is part of the core.
  if (last) delete core;
}

}  // namespace detail

PacketBuffer PacketBuffer::Heap(size_t capacity) {
  void* mem = ::operator new(detail::kPacketBlockHeader + capacity);
  auto* b = new (mem) detail::packetBlock;
  b->capacity = static_cast<uint32_t>(capacity);
  return PacketBuffer(b);
}

PacketBuffer PacketBuffer::Copy(base::ByteView bytes) {
  PacketBuffer p = Heap(bytes.size());
  if (!bytes.empty()) std::memcpy(p.data(), bytes.data(), bytes.size());
  p.setSize(bytes.size());
  return p;
}

PacketPool::PacketPool(size_t slotsPerChunk) : core_(new detail::packetPoolCore) {
  core_->slotsPerChunk = slotsPerChunk > 0 ? slotsPerChunk : 1;
}

PacketPool::~PacketPool() {
  bool last;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->ownerGone = true;
    last = core_->outstanding == 0;
  }
  if (last) delete core_;
}

PacketBuffer PacketPool::Acquire() {
  detail::packetBlock* b;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->free.empty()) core_->growLocked();
    b = core_->free.back();
    core_->free.pop_back();
    ++core_->outstanding;
  }
  // The slot has left the free list, so no lock is needed here; the count starts at 1 for the
  // returned handle.
  new (b) detail::packetBlock;
  b->capacity = static_cast<uint32_t>(kSlotCapacity);
  b->pool = core_;
  return PacketBuffer(b);
}

size_t PacketPool::SlotCount() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->slotCount;
}

size_t PacketPool::FreeCount() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->free.size();
}

}  // namespace tessaro::protocol
