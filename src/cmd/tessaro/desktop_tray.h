// The tray's texts, menu and actions, apart from any toolkit: what the icon
// says for a relay snapshot and what each menu entry does. The toolkit side
// draws the view and forwards chosen entries to TrayController::Choose.
// TrayController's calls are safe from any thread; Choose may block while
// the relay starts or stops, so the toolkit's UI thread should not call it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "relay/diagnostics/snapshot.h"

namespace tessaro::relay {
class RelayServer;
}

namespace tessaro::cmd {

inline constexpr int kTrayShowID = 1001;
inline constexpr int kTrayToggleRelayID = 1002;
inline constexpr int kTrayRefreshID = 1003;
inline constexpr int kTrayAutoStartID = 1004;
inline constexpr int kTrayQuitID = 1005;
inline constexpr size_t kTrayTooltipMaxChars = 127;

struct TrayMenuItem {
  int id = 0;  // 0: the status line or a separator
  std::string label;
  bool separator = false;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
};

struct TrayView {
  std::string tooltip;
  std::vector<TrayMenuItem> menu;  // top to bottom
};

// The tooltip (at most kTrayTooltipMaxChars characters) and the menu for a
// snapshot and the current autostart state.
TrayView trayViewFor(const relay::Snapshot& snap, bool autoStartOn);

struct TrayHooks {
  std::function<void()> show;                      // raise the console window
  std::function<void()> quit;                      // end the shell
  std::function<void()> consoleChanged;            // push a state event to the console
  std::function<bool()> getAutoStart;              // empty: platform::GetAutoStart
  std::function<base::Status(bool)> setAutoStart;  // empty: platform::SetAutoStart
};

class TrayController {
 public:
  TrayController(relay::RelayServer& relay, TrayHooks hooks);
  // Waits for refreshes still running.
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // The view for a fresh snapshot.
  TrayView View();
  // Carries out the menu entry `id`; unknown IDs do nothing.
  void Choose(int id);

 private:
  relay::RelayServer& relay_;
  TrayHooks hooks_;
  base::TaskGroup refreshes_;
};

}  // namespace tessaro::cmd
