// Short busy-waits for the console media read. When its socket has nothing,
// a console pump may ask it again at once instead of sleeping while the
// stream is expected to deliver: a steady stream then seldom pays a thread
// wake-up per burst (30-40 µs on a virtual machine whose idle processors
// halt), and the sealing code stays in cache.
//
// The spinner learns the stream's rhythm: a datagram after a gap longer than
// kBurstGap starts a burst. The period is the mean of the middle half of the
// last kPeriodSamples intervals between burst starts, and the next burst is
// expected one period after the earliest the stream has lately been: a
// burst that comes early moves the expectation to it, one that comes late
// (a source that woke late, or a pump that slept through the burst's first
// datagram) moves it by only 1/kLateWeight of the lateness. Bursts are timed
// by the read that began them, not by the end of their handling, which
// takes tens of microseconds for a pass of several datagrams. So a source
// whose bursts wander late by a few hundred microseconds, as a sender that
// sleeps between them does, still finds the pump spinning when it is on
// time.
// Within a burst the pump spins; between bursts it sleeps (the socket still
// wakes it) until kSpinLead before the next burst is expected, then spins
// until kSpinLate past it, then sleeps until the socket wakes it. Without a
// period (a first burst, or pauses above kMaxPeriod) it spins for
// kReadSpinWindow after the last datagram. So an idle relay, or a session
// without media, never spins, and a regular stream costs about
// (lead + late + burst) / period of a processor. A stream above
// kSpinMaxRate datagrams a second (its last burst over its period) is not
// spun for: it keeps the pump busy anyway, and spinning would only split
// its bursts into smaller reads and sends.
//
// Spinning is bounded across the relay too: at most ReadSpinSlots::max()
// pumps spin at a time (a quarter of the processors, none on fewer than
// four); a pump that finds no slot sleeps as before. And it gives way to a
// busy machine: a spin that finds it lost its processor between two rounds
// (more than kSpinPreempted) sleeps until the next datagram wakes it, since
// on a loaded processor a thread woken from sleep is scheduled sooner than
// one that has been spinning.
//
// ReadSpinSlots is shared by the relay's pumps and is thread-safe; a
// ReadSpinner belongs to one pump thread and gives its slot back whenever it
// sleeps and when it ends.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "base/clock.h"

namespace tessaro::relay {

inline constexpr auto kReadSpinWindow = std::chrono::milliseconds(2);
inline constexpr auto kBurstGap = std::chrono::microseconds(60);
inline constexpr auto kSpinLead = std::chrono::microseconds(150);
inline constexpr auto kSpinLate = std::chrono::microseconds(250);
inline constexpr auto kMaxPeriod = std::chrono::milliseconds(20);
inline constexpr int64_t kSpinMaxRate = 20000;
inline constexpr auto kSpinPreempted = std::chrono::microseconds(50);
inline constexpr int kPeriodSamples = 8;
inline constexpr int kLateWeight = 8;  // a late burst moves the expectation by 1/8 of its lateness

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
  using duration = std::chrono::steady_clock::duration;
  // What onEmpty asks for: sleep until the socket is readable.
  static constexpr duration kUntilReadable = duration::max();

  // slots may be null: never spin.
  explicit ReadSpinner(ReadSpinSlots* slots) : slots_(slots) {}
  ~ReadSpinner() { stop(); }
  ReadSpinner(const ReadSpinner&) = delete;
  ReadSpinner& operator=(const ReadSpinner&) = delete;

  // `count` datagrams were read at `readAt` and handled by `handledAt`.
  void onDatagram(base::MonoTime readAt, base::MonoTime handledAt, int count = 1) {
    if (!seen_ || readAt - last_ > kBurstGap) startBurst(readAt);
    burstCount_ += count;
    last_ = handledAt;
    seen_ = true;
    preempted_ = false;
  }
  // The socket had nothing at `now`. Zero: ask it again at once; otherwise
  // sleep until it is readable, or at most the returned time.
  duration onEmpty(base::MonoTime now) {
    if (slots_ == nullptr || !seen_ || heavy_ || preempted_) return sleep(kUntilReadable);
    if (holding_ && now - std::max(lastRound_, last_) > kSpinPreempted) {
      preempted_ = true;
      return sleep(kUntilReadable);
    }
    if (now - last_ > kBurstGap) {
      if (period_ > duration::zero() && period_ <= kMaxPeriod) {
        base::MonoTime due = expected_;
        if (now < due - kSpinLead) return sleep(due - kSpinLead - now);
        if (now > due + kSpinLate) return sleep(kUntilReadable);
      } else if (now - last_ > kReadSpinWindow) {
        return sleep(kUntilReadable);
      }
    }
    if (!holding_) holding_ = slots_->tryAcquire();
    if (!holding_) return kUntilReadable;
    lastRound_ = now;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    return duration::zero();
  }
  bool spinning() const { return holding_; }
  // Gives the slot back; the next datagram may start a new spin.
  void stop() {
    if (holding_) slots_->release();
    holding_ = false;
  }

 private:
  duration sleep(duration d) {
    stop();
    return d;
  }

  void startBurst(base::MonoTime at) {
    if (seen_) {
      duration interval = at - burstStart_;
      if (interval > kMaxPeriod) {
        intervals_ = next_ = 0;  // a pause: the rhythm is learnt again
      } else {
        interval_[next_] = interval;
        next_ = (next_ + 1) % kPeriodSamples;
        intervals_ = std::min(intervals_ + 1, kPeriodSamples);
      }
    }
    period_ = typicalInterval();
    heavy_ = period_ > duration::zero() &&
             burstCount_ * std::chrono::duration_cast<duration>(std::chrono::seconds(1)).count() >
                 kSpinMaxRate * period_.count();
    if (period_ > duration::zero()) {
      // Early, on time, or so far off that the stream has a new phase: from
      // here. Late: mostly where it was due.
      duration off = at - expected_;
      if (!expecting_ || off <= duration::zero() || off > period_ / 2) {
        expected_ = at + period_;
      } else {
        expected_ += period_ + off / kLateWeight;
      }
      expecting_ = true;
    } else {
      expecting_ = false;
    }
    burstStart_ = at;
    burstCount_ = 0;
  }

  // The mean of the middle half of the recent intervals: a late burst
  // makes one long and one short interval, a burst split by a gap one very
  // short one; neither moves it much.
  duration typicalInterval() const {
    const int n = std::min<int>(intervals_, kPeriodSamples);
    if (n == 0) return duration::zero();
    std::array<duration, kPeriodSamples> v;
    std::copy_n(interval_.begin(), n, v.begin());
    // Insertion sort: eight values at most, and g++ 12 warns falsely on
    // std::sort's large-range path over a short array.
    for (int i = 1; i < n; ++i) {
      for (int j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
    }
    int lo = n / 4, hi = n - n / 4;
    duration sum{};
    for (int i = lo; i < hi; ++i) sum += v[i];
    return sum / (hi - lo);
  }

  ReadSpinSlots* slots_;
  base::MonoTime last_{};
  base::MonoTime burstStart_{};
  duration period_{};
  std::array<duration, kPeriodSamples> interval_{};
  int intervals_ = 0;
  int next_ = 0;
  base::MonoTime expected_{};
  bool expecting_ = false;
  int64_t burstCount_ = 0;
  bool heavy_ = false;
  bool preempted_ = false;
  base::MonoTime lastRound_{};
  bool seen_ = false;
  bool holding_ = false;
};

}  // namespace tessaro::relay
