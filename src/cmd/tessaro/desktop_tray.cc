// Part of the desktop libraries only; the entry package's folder glob sees
// this file too and must get nothing from it.
#ifdef TESSARO_DESKTOP_LIBRARY

#include "cmd/tessaro/desktop_tray.h"

#include <utility>

#include "platform/autostart.h"
#include "relay/relay_server.h"

namespace tessaro::cmd {

TrayController::TrayController(relay::RelayServer& relay, TrayHooks hooks)
    : relay_(relay), hooks_(std::move(hooks)) {
  if (!hooks_.getAutoStart) hooks_.getAutoStart = platform::GetAutoStart;
  if (!hooks_.setAutoStart) hooks_.setAutoStart = platform::SetAutoStart;
}

TrayController::~TrayController() { refreshes_.Wait(); }

TrayView TrayController::View() { return trayViewFor(relay_.Snapshot(), hooks_.getAutoStart()); }

void TrayController::Choose(int id) {
  auto consoleChanged = [this] {
    if (hooks_.consoleChanged) hooks_.consoleChanged();
  };
  switch (id) {
    case kTrayShowID:
      if (hooks_.show) hooks_.show();
      break;
    case kTrayToggleRelayID:
      if (relay_.IsRunning()) {
        relay_.SetRelayEnabledPref(false);
        relay_.Stop();
      } else {
        relay_.SetRelayEnabledPref(true);
        // A failed start is kept as the relay's last error and logged there.
        (void)relay_.Start(0);
      }
      consoleChanged();
      break;
    case kTrayRefreshID:
      refreshes_.Go("tray-refresh", [this, consoleChanged] {
        relay_.RefreshNetworkAndHosts();
        consoleChanged();
      });
      break;
    case kTrayAutoStartID:
      // Nothing to tell the user here: the check mark simply follows the
      // entry's real state on the next view.
      (void)hooks_.setAutoStart(!hooks_.getAutoStart());
      consoleChanged();
      break;
    case kTrayQuitID:
      if (hooks_.quit) hooks_.quit();
      break;
    default:
      break;
  }
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY
