// The notification-area icon on Windows: a hidden top-level window of the
// class "TessaroTrayWnd" (top-level, so it hears the "TaskbarCreated"
// broadcast of a restarted Explorer and adds the icon again) on a thread of
// its own, the icon (ID 1, callback message 0x8001) with its tooltip
// refreshed every 3 s, a failed add tried again every 2 s, and the pop-up
// menu built from a TrayView. What the texts say and what an entry does come from the
// caller (TrayController in the program), so this file holds only the Win32
// side. TrayThread's calls belong to the thread that made it; the hooks run
// on the tray's thread (the updater's view hook on a thread of its own).
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/task_group.h"
#include "cmd/tessaro/desktop_tray.h"

namespace tessaro::cmd {

inline constexpr const wchar_t* kTrayWindowClass = L"TessaroTrayWnd";
inline constexpr UINT kTrayIconID = 1;
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;  // 0x8001
inline constexpr std::chrono::seconds kTrayTooltipInterval{3};
inline constexpr std::chrono::seconds kTrayAddRetryInterval{2};

// The pop-up menu of `view`, top to bottom, with its IDs, greyed entries and
// check mark. The caller destroys it.
HMENU buildTrayMenu(const TrayView& view);

struct TrayWindowHooks {
  std::function<TrayView()> view;   // the current texts and menu
  std::function<void(int)> choose;  // a chosen menu entry
  std::function<void()> show;       // left click or double click on the icon
  // Shows the menu and returns the chosen ID (0: none). Empty: the menu is
  // tracked at the cursor. Tests answer here instead of a person.
  std::function<int(HWND tray, HMENU menu)> pick;
};

class TrayThread {
 public:
  // Starts the thread; returns once the window exists (or failed).
  TrayThread(HICON icon, TrayWindowHooks hooks,
             std::chrono::milliseconds tooltipInterval = kTrayTooltipInterval);
  // Ends the tray (removes the icon, destroys the window) and joins.
  ~TrayThread();
  TrayThread(const TrayThread&) = delete;
  TrayThread& operator=(const TrayThread&) = delete;

  // The hidden window, null when it could not be made.
  HWND Window() const { return hwnd_; }
  // The icon was added to the notification area.
  bool IconShown() const { return iconShown_.load(); }
  // How often the icon was handed to the notification area (the first add,
  // retries and re-adds after a new taskbar).
  int IconAddAttempts() const { return iconAdds_.load(); }
  // Fires when the tray's thread has ended (quit chosen, window destroyed).
  const base::ContextPtr& Done() const { return done_; }

  // Hooks and state of the window procedure; internal.
  struct windowState;

 private:
  HWND hwnd_ = nullptr;
  std::atomic<bool> iconShown_{false};
  std::atomic<int> iconAdds_{0};
  base::ContextPtr done_;
  base::CancelFunc markDone_;
  std::thread thread_;
  windowState* state_ = nullptr;
};

}  // namespace tessaro::cmd
