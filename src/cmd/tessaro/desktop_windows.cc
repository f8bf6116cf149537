// Part of the desktop library only; the entry package's folder glob sees this
// file too and must get nothing from it.
#ifdef TESSARO_DESKTOP_LIBRARY

// The desktop shell on Windows: the notification-area icon with its menu and
// the console in the user's default browser (the form for a machine without
// the embedded browser runtime). The main thread waits for the quit; the tray
// has its own thread (desktop_tray_windows.cc).

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "cmd/tessaro/desktop.h"
#include "cmd/tessaro/desktop_icon.h"
#include "cmd/tessaro/desktop_tray.h"
#include "cmd/tessaro/desktop_tray_windows.h"
#include "platform/device_name.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "platform/wide_windows.h"
#include "relay/relay_server.h"

namespace tessaro::cmd {

namespace {

constexpr mode_t kIconDirMode = 0755;
constexpr int kSmallIconSide = 16;

// The running shell's show operation; a request that comes before the shell
// is up waits in showPending.
std::mutex showMu;
std::function<void()> activeShow;
bool showPending = false;

// A console that belongs to this process alone (it was started from the
// start menu or at login, not from a console window) would stay on screen
// beside the tray: it is let go.
void releaseOwnConsole() {
  DWORD ids[2];
  if (GetConsoleWindow() != nullptr && GetConsoleProcessList(ids, 2) == 1) FreeConsole();
}

struct appIcons {
  HICON large = nullptr;
  HICON small = nullptr;
};

// Writes Tessaro.ico into `dir` and loads it at the system's large icon size
// and at 16 × 16. Any failure gives no icons.
appIcons loadEmbeddedIcons(const std::string& dir) {
  appIcons icons;
  std::string ico = renderAppIconICO();
  if (ico.empty()) return icons;
  if (!platform::MkdirAll(dir, kIconDirMode)) return icons;
  std::string path =
      platform::Narrow((std::filesystem::path(platform::Widen(dir)) / kAppIconFileName).wstring());
  if (!platform::WriteFileAtomic(path, ico, 0644, ".Tessaro.ico-")) return icons;
  std::wstring wide = platform::Widen(path);
  icons.large = static_cast<HICON>(LoadImageW(nullptr, wide.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                              GetSystemMetrics(SM_CYICON), LR_LOADFROMFILE));
  icons.small = static_cast<HICON>(
      LoadImageW(nullptr, wide.c_str(), IMAGE_ICON, kSmallIconSide, kSmallIconSide, LR_LOADFROMFILE));
  return icons;
}

}  // namespace

void handOverToDesktopProgram() {}

bool desktopShellAvailable() { return true; }

void requestDesktopShow() {
  std::function<void()> show;
  {
    std::lock_guard<std::mutex> lock(showMu);
    if (!activeShow) {
      showPending = true;
      return;
    }
    show = activeShow;
  }
  show();
}

void runPlatformApp(relay::RelayServer& relay, std::function<void()> consoleChanged,
                    const std::string& consoleBaseURL, bool minimized, const DesktopOptions& options) {
  releaseOwnConsole();
  auto openInBrowser = options.openInBrowser;
  if (!openInBrowser) {
    openInBrowser = [](const std::string& u) {
      return platform::shellExecute("open", u, "", platform::ShowMode::Normal);
    };
  }
  // Nothing to tell the user when the shell cannot open the page: the tray's
  // "打开主窗口" tries again.
  auto show = [openInBrowser, consoleBaseURL] { (void)openInBrowser(consoleBaseURL); };
  if (!minimized) show();

  auto [quitCtx, quit] = base::WithCancel(options.stop ? options.stop : base::Context::Background());
  TrayHooks hooks;
  hooks.show = show;
  hooks.quit = quit;
  hooks.consoleChanged = std::move(consoleChanged);
  TrayController controller(relay, std::move(hooks));

  std::string dataDir = options.dataDir;
  if (dataDir.empty()) {
    // The application's local data directory: the log directory's parent.
    std::filesystem::path logDir(platform::Widen(platform::DefaultLogDir()));
    dataDir = platform::Narrow(logDir.parent_path().wstring());
  }
  appIcons icons = loadEmbeddedIcons(dataDir);

  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(showMu);
    activeShow = show;
    pending = std::exchange(showPending, false);
  }
  if (pending) show();
  {
    TrayWindowHooks trayHooks;
    trayHooks.view = [&controller] { return controller.View(); };
    trayHooks.choose = [&controller](int id) { controller.Choose(id); };
    trayHooks.show = show;
    TrayThread tray(icons.small, std::move(trayHooks));
    // Quit chosen, a termination request, or the parent gone.
    quitCtx->Wait();
    // The tray's thread ends here when the quit came from elsewhere.
  }
  {
    std::lock_guard<std::mutex> lock(showMu);
    activeShow = nullptr;
  }
  if (icons.large != nullptr) DestroyIcon(icons.large);
  if (icons.small != nullptr) DestroyIcon(icons.small);
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY
