// The hint for latency-critical threads (socket reads, downlinks, pumps). On
// Linux it names the thread so it can be told apart in tools such as top -H;
// scheduling is left unchanged. On Windows it does nothing.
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

}  // namespace tessaro::platform
