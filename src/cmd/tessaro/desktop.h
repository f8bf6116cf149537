// The desktop shell: the console in a window of its own and the tray icon
// with its menu. runPlatformApp owns the main thread while it runs; the
// other calls here are safe from any thread. The tessaro executable carries
// no toolkit: it has the same calls, runs the headless loop in their place and
// hands a desktop start over to tessaro-desktop, which has the shell.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tessaro::relay {
class RelayServer;
}

namespace tessaro::cmd {

struct DesktopOptions {
  // Opens the console in the default browser when the embedded view cannot
  // be used; empty: the desktop's opener (xdg-open).
  std::function<base::Status(const std::string& url)> openInBrowser;
  // Skips the embedded view and goes straight to the browser fallback.
  bool browserOnly = false;
  // Where the icons and the view's own data go; empty: the default log
  // directory (the application's state directory, ~/.local/state/tessaro).
  std::string dataDir;
  // When it fires the shell quits as if "退出 Tessaro" had been chosen, so a
  // watched parent's end also ends a desktop run.
  base::ContextPtr stop;
};

// Called before anything starts when desktop mode is asked for. In the
// executable without the shell, when a graphical session is there (DISPLAY or
// WAYLAND_DISPLAY) and tessaro-desktop lies beside this program, replaces the
// process with it, same arguments and environment; returns when there is
// nothing to hand over to (desktop mode then runs headless). Does nothing in
// tessaro-desktop.
void handOverToDesktopProgram();

// True when this build has the desktop shell and the graphical session's
// display can be opened; otherwise runPlatformApp runs the headless loop.
// Call it on the thread that will run the shell.
bool desktopShellAvailable();

// Shows the console window of the running shell (in browser mode: opens the
// console again); a request that comes before the shell is up is honoured
// once it is. The single-instance guard calls it when a later start knocks.
void requestDesktopShow();

// Runs the shell on the calling thread until the user quits (or the stop
// context fires, or SIGINT/SIGTERM arrives). `consoleChanged` asks the web
// console to push a state event. The caller then runs the ordered shutdown.
void runPlatformApp(relay::RelayServer& relay, std::function<void()> consoleChanged,
                    const std::string& consoleBaseURL, bool minimized, const DesktopOptions& options = {});

}  // namespace tessaro::cmd
