// The hint for latency-critical threads (socket reads, downlinks, pumps). On
// Linux it names the thread so it can be told apart in tools such as top -H;
// scheduling is left unchanged. On Windows it does nothing. And the fine
// timer resolution the relay holds while a session is active (FineTimerHold,
// thread-safe: holds are counted across the process under one lock).
#pragma once

#include <functional>
#include <string_view>

namespace tessaro::platform {

inline constexpr std::string_view kRealtimeThreadName = "tessaro-rt";

// Names the calling thread and returns the operation that restores its former
// name; the release must run on the same thread.
std::function<void()> PinRealtimeThread(std::string_view name = kRealtimeThreadName);

// Lets the calling thread's timed waits end on time: on Linux the kernel
// otherwise may defer them by up to 50 µs to batch wake-ups (timer slack);
// this sets the thread's slack to 1 µs. Nothing to do on Windows.
void TightenTimerSlack();

// While any hold lives, timed waits end on time: Windows (10 2004 and later)
// rounds them up to its 15.6 ms tick unless the process asks for finer
// timers, so the first hold calls timeBeginPeriod(1) and the last one let go
// timeEndPeriod(1); Linux's timers are fine already. Movable, not copyable.
class FineTimerHold {
 public:
  FineTimerHold();
  ~FineTimerHold();
  FineTimerHold(FineTimerHold&& other) noexcept;
  FineTimerHold& operator=(FineTimerHold&& other) noexcept;
  FineTimerHold(const FineTimerHold&) = delete;
  FineTimerHold& operator=(const FineTimerHold&) = delete;

 private:
  bool held_ = true;
};

// The holds alive in the process.
int FineTimerHolds();

}  // namespace tessaro::platform
