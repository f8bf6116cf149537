// Part of the desktop library only; the entry package's folder glob sees this
// file too and must get nothing from it.
#ifdef TESSARO_DESKTOP_LIBRARY

#include "cmd/tessaro/desktop_tray_windows.h"

#include <shellapi.h>

#include <chrono>
#include <cwchar>
#include <future>
#include <memory>
#include <mutex>

#include "platform/wide_windows.h"

namespace tessaro::cmd {

namespace {

// Ends the tray from the thread that owns the TrayThread.
constexpr UINT kTrayStopMessage = WM_APP + 2;
constexpr UINT_PTR kTrayRetryTimer = 1;

// Broadcast to every top-level window when a taskbar (Explorer) starts.
UINT taskbarCreatedMessage() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

void copyTooltip(NOTIFYICONDATAW& nid, const std::string& tooltip) {
  std::wstring wide = platform::Widen(tooltip);
  // The field holds 127 characters and the terminator.
  size_t room = sizeof nid.szTip / sizeof nid.szTip[0] - 1;
  // The room is counted in UTF-16 units, so a text already limited to 127 characters can still be
  // too long when some of them take two units.
  if (wide.size() > room) wide.resize(room);
  // Clearing the whole field supplies the terminator and leaves no tail of a longer earlier
  // tooltip.
  std::wmemset(nid.szTip, 0, room + 1);
  std::wmemcpy(nid.szTip, wide.data(), wide.size());
}

}  // namespace

struct TrayThread::windowState {
  TrayWindowHooks hooks;
  NOTIFYICONDATAW nid{};
  std::mutex nidMu;  // the updater modifies the icon beside the window's thread
  bool iconAdded = false;
  std::atomic<bool>* shown = nullptr;
  std::atomic<int>* adds = nullptr;

  // Hands the icon to the notification area (again, after a new taskbar,
  // which knows none of the old one's icons); a refusal is tried again
  // every kTrayAddRetryInterval. On the window's thread.
  void addIcon(HWND w) {
    bool added;
    {
      std::lock_guard<std::mutex> lock(nidMu);
      if (hooks.view) copyTooltip(nid, hooks.view().tooltip);
      nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
      // A new taskbar may still hold an icon of ours: replace it.
      Shell_NotifyIconW(NIM_DELETE, &nid);
      iconAdded = Shell_NotifyIconW(NIM_ADD, &nid) != 0;
      added = iconAdded;
    }
    adds->fetch_add(1);
    shown->store(added);
    if (added) {
      KillTimer(w, kTrayRetryTimer);
    } else {
      SetTimer(w, kTrayRetryTimer,
               static_cast<UINT>(std::chrono::milliseconds(kTrayAddRetryInterval).count()), nullptr);
    }
  }

  // Can run several times in one shutdown (quit entry, WM_DESTROY, end of the thread); iconAdded
  // lets only the first call delete the icon.
  void removeIcon() {
    std::lock_guard<std::mutex> lock(nidMu);
    if (!iconAdded) return;
    iconAdded = false;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void updateTooltip(const std::string& tooltip) {
    std::lock_guard<std::mutex> lock(nidMu);
    // A refresh that was under way when the icon was removed ends here.
    if (!iconAdded) return;
    copyTooltip(nid, tooltip);
    // With NIF_TIP alone, the modification leaves the icon image and callback message as they
    // were.
    nid.uFlags = NIF_TIP;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  int showMenu(HWND w) {
    TrayView view = hooks.view ? hooks.view() : TrayView{};
    HMENU menu = buildTrayMenu(view);
    if (menu == nullptr) return 0;
    int id = 0;
    if (hooks.pick) {
      id = hooks.pick(w, menu);
    } else {
      POINT at{};
      GetCursorPos(&at);
      SetForegroundWindow(w);
      // TPM_RETURNCMD makes the call return the chosen ID, or 0 when the menu is dismissed,
      // instead of sending WM_COMMAND.
      id = static_cast<int>(
          TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, w, nullptr));
      // Lets the menu close properly when the user clicks elsewhere.
      PostMessageW(w, WM_NULL, 0, 0);
    }
    DestroyMenu(menu);
    return id;
  }
};

namespace {

LRESULT CALLBACK trayProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(w, msg, wp, lp);
  }
  auto* st = reinterpret_cast<TrayThread::windowState*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  if (st == nullptr) return DefWindowProcW(w, msg, wp, lp);
  switch (msg) {
    case kTrayCallbackMessage:
      switch (LOWORD(lp)) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: {
          int id = st->showMenu(w);
          if (id == kTrayQuitID) {
            st->removeIcon();
            if (st->hooks.choose) st->hooks.choose(id);
            DestroyWindow(w);
          } else if (id != 0 && st->hooks.choose) {
            st->hooks.choose(id);
          }
          return 0;
        }
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          if (st->hooks.show) st->hooks.show();
          return 0;
        default:
          return 0;
      }
    case WM_TIMER:
      if (wp == kTrayRetryTimer) st->addIcon(w);
      return 0;
    case kTrayStopMessage:
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      st->removeIcon();
      PostQuitMessage(0);
      return 0;
    default:
      if (msg == taskbarCreatedMessage()) {
        st->addIcon(w);
        return 0;
      }
      return DefWindowProcW(w, msg, wp, lp);
  }
}

}  // namespace

HMENU buildTrayMenu(const TrayView& view) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  for (const TrayMenuItem& item : view.menu) {
    if (item.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    // The view's status line has ID 0 and is greyed, so it cannot be picked and 0 can stand for no
    // choice.
    if (!item.enabled) flags |= MF_GRAYED;
    if (item.checkable && item.checked) flags |= MF_CHECKED;
    std::wstring label = platform::Widen(item.label);
    AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.id), label.c_str());
  }
  return menu;
}

TrayThread::TrayThread(HICON icon, TrayWindowHooks hooks, std::chrono::milliseconds tooltipInterval) {
  std::tie(done_, markDone_) = base::WithCancel(base::Context::Background());
  std::promise<HWND> made;
  auto madeFuture = made.get_future();
  thread_ = std::thread([this, icon, hooks = std::move(hooks), tooltipInterval, &made]() mutable {
    base::SetThreadName("tray");
    auto st = std::make_unique<windowState>();
    st->hooks = std::move(hooks);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = trayProc;
    wc.hInstance = inst;
    wc.lpszClassName = kTrayWindowClass;
    RegisterClassExW(&wc);  // already registered by an earlier tray: fine
    (void)taskbarCreatedMessage();
    // Never shown, and no taskbar button (a tool window).
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, kTrayWindowClass, WS_POPUP, 0, 0, 0, 0,
                             nullptr, nullptr, inst, st.get());
    if (w == nullptr) {
      made.set_value(nullptr);
      markDone_();
      return;
    }
    state_ = st.get();
    NOTIFYICONDATAW& nid = st->nid;
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = kTrayIconID;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayCallbackMessage;
    // The system's application icon (IDI_APPLICATION) when none is given.
    nid.hIcon = icon != nullptr ? icon : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    st->shown = &iconShown_;
    st->adds = &iconAdds_;
    st->addIcon(w);
    made.set_value(w);

    auto [updaterCtx, stopUpdater] = base::WithCancel(base::Context::Background());
    base::TaskGroup updater;
    windowState* raw = st.get();
    updater.Go("tray-tooltip", [ctx = updaterCtx, raw, tooltipInterval] {
      while (!ctx->WaitFor(tooltipInterval)) {
        if (raw->hooks.view) raw->updateTooltip(raw->hooks.view().tooltip);
      }
    });

    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    stopUpdater();
    updater.Wait();
    st->removeIcon();
    iconShown_.store(false);
    markDone_();
  });
  hwnd_ = madeFuture.get();
}

TrayThread::~TrayThread() {
  // A window can be destroyed only by the thread that created it, so the stop is posted to the
  // tray thread, and the join waits for its cleanup.
  if (hwnd_ != nullptr && !done_->IsDone()) PostMessageW(hwnd_, kTrayStopMessage, 0, 0);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY
