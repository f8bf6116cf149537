// The desktop calls of a build without the desktop libraries: there is no
// window to show, so desktop mode runs the headless loop.
#ifdef TESSARO_DESKTOP_LIBRARY

#include "cmd/tessaro/desktop.h"
#include "cmd/tessaro/run.h"

namespace tessaro::cmd {

bool desktopShellAvailable() { return false; }

void requestDesktopShow() {}

void runPlatformApp(relay::RelayServer& relay, std::function<void()> consoleChanged,
                    const std::string& consoleBaseURL, bool minimized, const DesktopOptions& options) {
  (void)consoleChanged;
  (void)minimized;
  auto stop = options.stop ? options.stop : base::Context::Background();
  runHeadless(relay, consoleBaseURL, false, stop);
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY
