// The notification-area side of the Windows tray under Wine: the pop-up menu
// built from the tray's view as the system holds it, the message-only window
// and what its icon's mouse messages do, and the icon file.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tessaro/desktop_icon.h"
#include "cmd/tessaro/desktop_tray.h"
#include "cmd/tessaro/desktop_tray_windows.h"
#include "platform/wide_windows.h"
#include "relay/diagnostics/snapshot.h"

namespace tessaro::cmd {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// One entry of a Win32 menu as the system keeps it.
struct heldItem {
  bool separator = false;
  UINT id = 0;
  std::string text;
  bool greyed = false;
  bool checked = false;
};

std::vector<heldItem> readMenu(HMENU menu) {
  std::vector<heldItem> out;
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    wchar_t buf[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = buf;
    info.cch = 255;
    EXPECT_TRUE(GetMenuItemInfoW(menu, UINT(i), TRUE, &info));
    heldItem item;
    item.separator = (info.fType & MFT_SEPARATOR) != 0;
    item.id = info.wID;
    item.text = platform::Narrow(buf);
    item.greyed = (info.fState & MFS_GRAYED) != 0;
    item.checked = (info.fState & MFS_CHECKED) != 0;
    out.push_back(item);
  }
  return out;
}

relay::Snapshot snapshot(bool running, const std::string& client, size_t hosts) {
  relay::Snapshot s;
  s.IsRunning = running;
  s.ActiveClientName = client;
  s.DiscoveredHosts.resize(hosts);
  return s;
}

TEST(TrayMenu, TheSystemMenuCarriesTheViewsTextsIDsAndStates) {
  struct Case {
    const char* what;
    relay::Snapshot snap;
    bool autoStart;
    std::string status, toggle;
  };
  const std::vector<Case> cases = {
      {"stopped", snapshot(false, "", 0), false, "家庭直连已暂停", "开启家庭直连"},
      {"ready", snapshot(true, "", 2), true, "家庭直连已就绪 · 2 台 PS5", "暂停家庭直连"},
      {"playing", snapshot(true, "小明的 iPhone", 1), false, "正在游玩：小明的 iPhone", "暂停家庭直连"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HMENU menu = buildTrayMenu(trayViewFor(c.snap, c.autoStart));
    ASSERT_NE(menu, nullptr);
    std::vector<heldItem> items = readMenu(menu);
    DestroyMenu(menu);
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0].text, c.status);
    EXPECT_TRUE(items[0].greyed);
    EXPECT_TRUE(items[1].separator);
    struct want {
      UINT id;
      std::string text;
      bool greyed, checked;
    };
    const std::vector<want> entries = {
        {1001, "打开主窗口", false, false},
        {1002, c.toggle, false, false},
        {1003, "刷新网络与主机", !c.snap.IsRunning, false},
        {1004, "开机自动启动", false, c.autoStart},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
      const heldItem& got = items[2 + i];
      EXPECT_FALSE(got.separator);
      EXPECT_EQ(got.id, entries[i].id);
      EXPECT_EQ(got.text, entries[i].text);
      EXPECT_EQ(got.greyed, entries[i].greyed) << got.text;
      EXPECT_EQ(got.checked, entries[i].checked) << got.text;
    }
    EXPECT_TRUE(items[6].separator);
    EXPECT_EQ(items[7].id, 1005u);
    EXPECT_EQ(items[7].text, "退出 Tessaro");
  }
}

HWND findTrayWindow() { return FindWindowExW(nullptr, nullptr, L"TessaroTrayWnd", L"TessaroTrayWnd"); }

void clickIcon(HWND w, UINT mouse) { PostMessageW(w, 0x8001, kTrayIconID, mouse); }

TEST(TrayWindow, IconMessagesShowPickAndQuit) {
  std::atomic<int> shows{0}, views{0};
  std::atomic<int> chosen{0};
  std::atomic<int> pickAnswer{0};
  std::vector<heldItem> seenMenu;
  std::atomic<bool> picked{false};
  TrayWindowHooks hooks;
  hooks.view = [&] {
    ++views;
    return trayViewFor(snapshot(true, "", 0), false);
  };
  hooks.choose = [&](int id) { chosen = id; };
  hooks.show = [&] { ++shows; };
  hooks.pick = [&](HWND, HMENU menu) {
    seenMenu = readMenu(menu);
    picked = true;
    return pickAnswer.load();
  };
  TrayThread tray(nullptr, hooks, 20ms);
  HWND w = findTrayWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w, tray.Window());
  // Whether Wine's notification area took the icon depends on its desktop;
  // the window and its messages are the tray's own either way.
  RecordProperty("icon_shown", tray.IconShown() ? "yes" : "no");

  clickIcon(w, WM_LBUTTONUP);
  EXPECT_TRUE(eventually([&] { return shows.load() == 1; }));
  clickIcon(w, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(eventually([&] { return shows.load() == 2; }));

  // The tooltip is rebuilt from fresh views while the tray runs.
  int before = views.load();
  EXPECT_TRUE(eventually([&] { return views.load() >= before + 3; }));

  // A right click shows the menu; nothing chosen does nothing.
  pickAnswer = 0;
  clickIcon(w, WM_RBUTTONUP);
  EXPECT_TRUE(eventually([&] { return picked.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(chosen.load(), 0);
  ASSERT_EQ(seenMenu.size(), 8u);
  EXPECT_EQ(seenMenu[3].text, "暂停家庭直连");

  picked = false;
  pickAnswer = kTrayToggleRelayID;
  clickIcon(w, WM_CONTEXTMENU);
  EXPECT_TRUE(eventually([&] { return chosen.load() == kTrayToggleRelayID; }));
  EXPECT_FALSE(tray.Done()->IsDone());

  // "退出 Tessaro" ends the tray: the window goes and the thread ends.
  pickAnswer = kTrayQuitID;
  clickIcon(w, WM_RBUTTONUP);
  EXPECT_TRUE(eventually([&] { return chosen.load() == kTrayQuitID; }));
  EXPECT_TRUE(tray.Done()->WaitFor(5s));
  EXPECT_EQ(findTrayWindow(), nullptr);
  EXPECT_FALSE(tray.IconShown());
}

// A restarted Explorer broadcasts "TaskbarCreated" to the top-level windows:
// the tray hears it and hands its icon over again, hidden all the while; an
// add the notification area refused is tried again by itself.
TEST(TrayWindow, ANewTaskbarGetsTheIconAgainAndARefusedAddIsRetried) {
  TrayWindowHooks hooks;
  hooks.view = [] { return trayViewFor(snapshot(true, "", 0), false); };
  TrayThread tray(nullptr, hooks);
  HWND w = findTrayWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_EQ(GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
  EXPECT_EQ(tray.IconAddAttempts(), 1);
  UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, taskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
  EXPECT_TRUE(eventually([&] { return tray.IconAddAttempts() >= 2; }));
  // Wine's null driver has no notification area: there the add is refused
  // and tried again every two seconds.
  if (!tray.IconShown()) {
    int seen = tray.IconAddAttempts();
    EXPECT_TRUE(eventually([&] { return tray.IconAddAttempts() > seen; }, 20s));
  }
  EXPECT_FALSE(IsWindowVisible(w));
}

TEST(TrayWindow, DestroyingTheTrayEndsItsThreadAndWindow) {
  {
    TrayWindowHooks hooks;
    hooks.view = [] { return trayViewFor(snapshot(false, "", 0), false); };
    TrayThread tray(nullptr, hooks);
    EXPECT_NE(findTrayWindow(), nullptr);
  }
  EXPECT_EQ(findTrayWindow(), nullptr);
}

// The number of distinct colours on the whole screen.
size_t screenColours() {
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<uint32_t> px(size_t(w) * h);
  GetDIBits(mem, bmp, 0, UINT(h), px.data(), &bi, DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  std::set<uint32_t> seen;
  for (uint32_t p : px) seen.insert(p & 0xffffff);
  return seen.size();
}

// Under a display (Xvfb with Wine's X11 driver, tests/windows/tray_xvfb_test.sh)
// Wine's notification area takes the icon, with its tooltip changing as the
// view does; with the null driver there is none and the test is skipped.
TEST(TrayWindow, TheNotificationAreaTakesTheIcon) {
  if (GetEnvironmentVariableW(L"TESSARO_TEST_NOTIFICATION_AREA", nullptr, 0) == 0)
    GTEST_SKIP() << "needs a display: tests/windows/tray_xvfb_test.sh";
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::filesystem::path path = std::filesystem::path(tmp) / L"tessaro-tray-test.ico";
  std::string ico = renderAppIconICO();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(h, ico.data(), DWORD(ico.size()), &n, nullptr);
  CloseHandle(h);
  HICON icon = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 16, 16, LR_LOADFROMFILE));
  ASSERT_NE(icon, nullptr);
  std::atomic<bool> running{false};
  TrayWindowHooks hooks;
  hooks.view = [&] { return trayViewFor(snapshot(running.load(), "", 1), false); };
  {
    TrayThread tray(icon, hooks, 20ms);
    ASSERT_NE(tray.Window(), nullptr);
    EXPECT_TRUE(tray.IconShown());
    // The notification area's own window, where Wine keeps the icons.
    EXPECT_NE(FindWindowW(L"Shell_TrayWnd", nullptr), nullptr);
    running = true;
    // Wine draws its notification area as a small window of its own; the
    // drawn icon brings far more colours than its empty frame on a blank
    // screen.
    size_t colours = 0;
    for (int i = 0; i < 50 && (colours = screenColours()) <= 8; ++i) Sleep(100);
    EXPECT_GT(colours, 8u);
    RecordProperty("screen_colours", int(colours));
    // The script takes its screenshot now: it is told through a file, and
    // answers with <file>.done (or 30 s pass).
    wchar_t shown[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"TESSARO_TEST_SHOWN_FILE", shown, MAX_PATH) > 0) {
      HANDLE f = CreateFileW(shown, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      CloseHandle(f);
      std::wstring done = std::wstring(shown) + L".done";
      for (int i = 0; i < 300 && GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    }
  }
  DestroyIcon(icon);
  DeleteFileW(path.c_str());
}

// tests/windows/tray_xvfb_test.sh runs tessaro.exe --minimized beside this
// test: its tray window is there and the notification area shows its icon.
TEST(TrayWindow, TheRunningProgramsTrayIsInTheNotificationArea) {
  if (GetEnvironmentVariableW(L"TESSARO_TEST_FIND_PROGRAM_TRAY", nullptr, 0) == 0)
    GTEST_SKIP() << "needs tessaro.exe running on a display: tests/windows/tray_xvfb_test.sh";
  HWND tray = nullptr;
  for (int i = 0; i < 300 && (tray = findTrayWindow()) == nullptr; ++i) Sleep(100);
  ASSERT_NE(tray, nullptr);
  DWORD owner = 0;
  GetWindowThreadProcessId(tray, &owner);
  EXPECT_NE(owner, GetCurrentProcessId());
  size_t colours = 0;
  for (int i = 0; i < 50 && (colours = screenColours()) <= 8; ++i) Sleep(100);
  EXPECT_GT(colours, 8u);
}

uint16_t le16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | uint32_t(le16(s, at + 2)) << 16; }

TEST(AppIcon, TheIconFileHoldsEverySizeAsPNGAndLoads) {
  std::string ico = renderAppIconICO();
  ASSERT_GT(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);
  ASSERT_EQ(le16(ico, 4), kAppIconSizes.size());
  for (size_t i = 0; i < kAppIconSizes.size(); ++i) {
    size_t e = 6 + 16 * i;
    int side = kAppIconSizes[i];
    EXPECT_EQ(uint8_t(ico[e]), side == 256 ? 0 : side);
    EXPECT_EQ(le16(ico, e + 6), 32);
    uint32_t size = le32(ico, e + 8), offset = le32(ico, e + 12);
    ASSERT_LE(size_t(offset) + size, ico.size());
    std::string png = ico.substr(offset, size);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: width and height.
    EXPECT_EQ(uint8_t(png[16 + 2]) << 8 | uint8_t(png[16 + 3]), side);
    EXPECT_EQ(uint8_t(png[20 + 2]) << 8 | uint8_t(png[20 + 3]), side);
  }

  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::filesystem::path path = std::filesystem::path(tmp) / L"tessaro-图标-test.ico";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(h, ico.data(), DWORD(ico.size()), &n, nullptr);
  CloseHandle(h);
  HICON small = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 16, 16, LR_LOADFROMFILE));
  ASSERT_NE(small, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(small, &info));
  BITMAP bm{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 16);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  DestroyIcon(small);
  DeleteFileW(path.c_str());
}

}  // namespace
}  // namespace tessaro::cmd
