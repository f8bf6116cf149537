#include <signal.h>
#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "base/task_group.h"
#include "cmd/tessaro/termination.h"
#include "platform/wide_windows.h"

namespace tessaro::cmd {

namespace {

// WM_APP range: ends the hidden window's loop.
constexpr UINT kQuitWindowMessage = WM_APP + 0x10;

// The one live object's stop operation; the console handler and the window
// run on threads of their own and may outlive a request by a moment.
std::mutex currentMu;
std::function<void()> currentStop;
std::atomic<int> firstRequest{0};
// Set when the live object goes (the ordered stop has run): requests after
// which the system ends the process wait for it. Made once, never closed.
HANDLE stoppedEvent = nullptr;

void request(int sig, bool holdUntilStopped) {
  int expected = 0;
  firstRequest.compare_exchange_strong(expected, sig);
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> lock(currentMu);
    stop = currentStop;
  }
  if (stop) stop();
  if (holdUntilStopped && stoppedEvent != nullptr) {
    WaitForSingleObject(stoppedEvent,
                        static_cast<DWORD>(std::chrono::milliseconds(kTerminationHoldLimit).count()));
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      request(SIGINT, false);
      return TRUE;
    case CTRL_BREAK_EVENT:
      request(SIGBREAK, false);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns.
      request(SIGTERM, true);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK sessionEndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends once this returns: stop first.
      if (wp) request(SIGTERM, true);
      return 0;
    case WM_CLOSE:
      request(SIGTERM, false);
      return 0;
    case kQuitWindowMessage:
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

}  // namespace

struct TerminationSignals::state {
  std::thread window;
  HWND hwnd = nullptr;
  bool handlerSet = false;
};

TerminationSignals::TerminationSignals(std::function<void()> stop) : state_(std::make_unique<state>()) {
  firstRequest.store(0);
  {
    std::lock_guard<std::mutex> lock(currentMu);
    currentStop = std::move(stop);
    if (stoppedEvent == nullptr) stoppedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  if (stoppedEvent != nullptr) ResetEvent(stoppedEvent);
  state_->handlerSet = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;

  // A hidden top-level window (a message-only one hears no broadcasts) on a
  // thread that runs its messages.
  std::promise<HWND> made;
  auto madeFuture = made.get_future();
  state_->window = std::thread([&made] {
    base::SetThreadName("session-end");
    std::wstring cls = platform::Widen(kSessionEndWindowClass);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = sessionEndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls.c_str();
    RegisterClassExW(&wc);  // fails harmlessly when registered by an earlier object
    HWND w = CreateWindowExW(0, cls.c_str(), cls.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
    made.set_value(w);
    if (w == nullptr) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  });
  state_->hwnd = madeFuture.get();
}

TerminationSignals::~TerminationSignals() {
  {
    std::lock_guard<std::mutex> lock(currentMu);
    currentStop = nullptr;
  }
  // Held requests may let the system end the process now.
  if (stoppedEvent != nullptr) SetEvent(stoppedEvent);
  if (state_->handlerSet) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  if (state_->hwnd != nullptr) PostMessageW(state_->hwnd, kQuitWindowMessage, 0, 0);
  if (state_->window.joinable()) state_->window.join();
}

int TerminationSignals::Received() const { return firstRequest.load(); }

}  // namespace tessaro::cmd
