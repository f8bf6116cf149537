#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"
#include "platform/wide_windows.h"

// Windows: the guard is the named mutex "Local\<name>" in the session's
// namespace. A later start finds it taken, brings the window titled
// "Tessaro — 家庭直连" to the front when there is one, and knocks by setting
// the named event "Local\<name>.show", on which the first instance's thread
// waits and then calls `show` (which opens the console where no window is
// shown). Both objects carry the user's default access rules, so only the
// same user's starts can open them.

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

constexpr const wchar_t* kWindowTitle = L"Tessaro — 家庭直连";

// Restores the running instance's window from minimized or hidden and makes
// it the foreground window.
void raiseRunningWindow() {
  HWND w = FindWindowW(nullptr, kWindowTitle);
  if (w == nullptr) return;
  ShowWindow(w, SW_RESTORE);
  SetForegroundWindow(w);
}

}  // namespace

SingleInstance AcquireSingleInstance(const std::string& name, std::function<void()> show) {
  SingleInstance out;
  out.release = [] {};
  std::wstring wide = Widen(name);
  // A name that does not convert leaves the caller alone.
  if (wide.empty() && !name.empty()) return out;
  std::wstring mutexName = L"Local\\" + wide;
  std::wstring knockName = mutexName + L".show";
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
  if (mutex == nullptr) return out;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    raiseRunningWindow();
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
