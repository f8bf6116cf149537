#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"
#include "platform/wide_windows.h"

// Windows: the guard is a named mutex in the session's namespace
// ("Local\Tessaro-<name>"); a later start finds it taken and knocks by
// setting the named event beside it, on which the first instance's thread
// waits and then calls `show`. Both objects carry the user's default access
// rules, so only the same user's starts can open them.

namespace tessaro::platform {

namespace {

struct Guard {
  HANDLE mutex = nullptr;
  HANDLE knock = nullptr;
  HANDLE stop = nullptr;
  std::thread waiter;
  std::once_flag once;

  void Release() {
    std::call_once(once, [this] {
      SetEvent(stop);
      if (waiter.joinable()) waiter.join();
      CloseHandle(stop);
      CloseHandle(knock);
      // The last handle gone, the mutex is gone and a new start takes the guard.
      CloseHandle(mutex);
    });
  }
  ~Guard() { Release(); }
};

std::wstring objectName(const std::string& name, std::wstring_view suffix) {
  // A backslash would name a namespace; everything else is allowed.
  std::wstring wide = Widen(name);
  for (auto& c : wide) {
    if (c == L'\\') c = L'_';
  }
  return L"Local\\Tessaro-" + wide + std::wstring(suffix);
}

}  // namespace

SingleInstance AcquireSingleInstance(const std::string& name, std::function<void()> show) {
  SingleInstance out;
  out.release = [] {};
  std::wstring mutexName = objectName(name, L"");
  std::wstring knockName = objectName(name, L"-show");
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
  if (mutex == nullptr) return out;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    if (HANDLE knock = OpenEventW(EVENT_MODIFY_STATE, FALSE, knockName.c_str())) {
      SetEvent(knock);
      CloseHandle(knock);
    }
    out.anotherRunning = true;
    return out;
  }
  auto guard = std::make_shared<Guard>();
  guard->mutex = mutex;
  guard->knock = CreateEventW(nullptr, FALSE, FALSE, knockName.c_str());
  guard->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (guard->knock == nullptr || guard->stop == nullptr) {
    // Held without a knock: later starts still see the guard taken.
    if (guard->knock == nullptr) guard->knock = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (guard->stop == nullptr) guard->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  HANDLE knock = guard->knock, stop = guard->stop;
  guard->waiter = std::thread([knock, stop, show = std::move(show)] {
    HANDLE both[2] = {stop, knock};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      if (show) show();
    }
  });
  out.release = [guard] { guard->Release(); };
  return out;
}

}  // namespace tessaro::platform
