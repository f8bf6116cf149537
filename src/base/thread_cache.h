// ThreadCache<T>: one T per thread, made on the thread's first Get and deleted
// when the thread ends; what a thread_local object with a destructor gives,
// without its fault on MinGW: there the C++ runtime's thread_local storage is
// emulated and freed at thread exit before the objects' destructors run, so a
// thread_local vector frees freed memory and corrupts the heap. The per-thread
// pointer lives in a pthread key of its own, whose destructor owns the object.
// Get is thread-safe and gives each thread its own object; make a cache once
// (a function-local static) and never destroy it.
#pragma once

#include <pthread.h>

namespace tessaro::base {

template <typename T>
class ThreadCache {
 public:
  ThreadCache() {
    ok_ = pthread_key_create(&key_, [](void* p) { delete static_cast<T*>(p); }) == 0;
  }
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  T& Get() {
    if (!ok_) return fallback();
    if (void* p = pthread_getspecific(key_)) return *static_cast<T*>(p);
    T* made = new T();
    if (pthread_setspecific(key_, made) != 0) {
      delete made;
      return fallback();
    }
    return *made;
  }

 private:
  // Without a key (the system ran out of them): a thread_local object, with
  // the fault above on MinGW, the plain behaviour elsewhere.
  static T& fallback() {
    thread_local T t;
    return t;
  }

  pthread_key_t key_{};
  bool ok_ = false;
};

}  // namespace tessaro::base
