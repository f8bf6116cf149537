// Short busy-waits for the console media read. When its socket has nothing,
// a console pump may ask it again at once instead of sleeping, for as long as
// the stream has delivered a datagram within the spin window: a steady stream
// then never pays a thread wake-up per burst (30-40 µs on a virtual machine
// whose idle processors halt), and the sealing code stays in cache.
//
// Spinning is bounded twice. It ends once the stream pauses for the window,
// so an idle relay, or a session without media, never spins. And at most
// ReadSpinSlots::max() pumps spin at a time across the relay (a quarter of
// the processors, none on fewer than four), so busy sessions cannot take
// every core; a pump that finds no slot sleeps as before. A spinning pump
// yields the processor on every round, so runnable threads go first.
//
// ReadSpinSlots is shared by the relay's pumps and is thread-safe; a
// ReadSpinner belongs to one pump thread and gives its slot back when it
// stops spinning or ends.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/clock.h"

namespace tessaro::relay {

inline constexpr auto kReadSpinWindow = std::chrono::milliseconds(2);

class ReadSpinSlots {
 public:
  explicit ReadSpinSlots(int max) : max_(std::max(0, max)) {}
  // A quarter of the processors, none below four.
  static int ForThisMachine() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
    return n >= 4 ? n / 4 : 0;
  }
  int max() const { return max_; }
  bool tryAcquire() {
    int used = used_.load(std::memory_order_relaxed);
    while (used < max_) {
      if (used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  void release() { used_.fetch_sub(1, std::memory_order_acq_rel); }
  int inUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  const int max_;
  std::atomic<int> used_{0};
};

class ReadSpinner {
 public:
  // slots may be null: never spin.
  ReadSpinner(ReadSpinSlots* slots, std::chrono::steady_clock::duration window)
      : slots_(slots), window_(window) {}
  ~ReadSpinner() { stop(); }
  ReadSpinner(const ReadSpinner&) = delete;
  ReadSpinner& operator=(const ReadSpinner&) = delete;

  void onDatagram(base::MonoTime now) {
    last_ = now;
    seen_ = true;
  }
  // The socket had nothing at `now`: true to ask it again (the processor
  // has been yielded), false to sleep until it is readable.
  bool keepSpinning(base::MonoTime now) {
    if (slots_ == nullptr || !seen_ || now - last_ > window_) {
      stop();
      return false;
    }
    if (!holding_) holding_ = slots_->tryAcquire();
    if (!holding_) return false;
    std::this_thread::yield();
    return true;
  }
  bool spinning() const { return holding_; }
  // Gives the slot back; the next datagram may start a new spin.
  void stop() {
    if (holding_) slots_->release();
    holding_ = false;
  }

 private:
  ReadSpinSlots* slots_;
  std::chrono::steady_clock::duration window_;
  base::MonoTime last_{};
  bool seen_ = false;
  bool holding_ = false;
};

}  // namespace tessaro::relay
