// ThreadScratch<T>() is one T per thread, made on first use and destroyed when
// the thread ends: the reusable buffers of hot paths that run on many
// threads. On Linux it is a plain thread_local. On Windows (MinGW), the
// destructors of thread_local objects run after the emulated thread-local
// storage behind them has been freed, so there each object lives behind a
// fiber-local slot whose callback deletes it as the thread ends. Each call
// returns the calling thread's own object; nothing is shared.
#pragma once

namespace tessaro::base {

#ifdef _WIN32
namespace sys {
// A new fiber-local slot whose value `destroy` receives as its thread ends.
unsigned long NewScratchSlot(void (*destroy)(void*));
void* ScratchValue(unsigned long slot);
void SetScratchValue(unsigned long slot, void* value);
}  // namespace sys

template <typename T>
T& ThreadScratch() {
  static const unsigned long slot = sys::NewScratchSlot([](void* p) { delete static_cast<T*>(p); });
  void* p = sys::ScratchValue(slot);
  if (p == nullptr) {
    p = new T();
    sys::SetScratchValue(slot, p);
  }
  return *static_cast<T*>(p);
}
#else
template <typename T>
T& ThreadScratch() {
  thread_local T value;
  return value;
}
#endif

}  // namespace tessaro::base
