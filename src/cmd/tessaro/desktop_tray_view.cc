// Part of the desktop libraries only; the entry package's folder glob sees
// this file too and must get nothing from it.
#ifdef TESSARO_DESKTOP_LIBRARY

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "cmd/tessaro/desktop_tray.h"

namespace tessaro::cmd {

// Turns a relay snapshot and the autostart flag into the tray's tooltip and menu, keeping no state
// of its own. A stopped relay wins over a client name, and a name over the host count, so a name
// still in the snapshot is not shown while paused. Only the tooltip is cut to length; the status
// line keeps the full name. Entries appear in the order of the calls, and the check mark is set
// through view.menu.back(), so those lines must directly follow the autostart entry.
TrayView trayViewFor(const relay::Snapshot& snap, bool autoStartOn) {
  std::string tooltip;
  std::string status;
  if (!snap.IsRunning) {
    tooltip = "Tessaro 家庭直连 · 已暂停";
    status = "家庭直连已暂停";
  } else if (!snap.ActiveClientName.empty()) {
    tooltip = fmt::format("Tessaro 家庭直连 · {} 游玩中", snap.ActiveClientName);
    status = fmt::format("正在游玩：{}", snap.ActiveClientName);
  } else {
    tooltip = fmt::format("Tessaro 家庭直连 · 已就绪 ({} 台 PS5)", snap.DiscoveredHosts.size());
    status = fmt::format("家庭直连已就绪 · {} 台 PS5", snap.DiscoveredHosts.size());
  }

  TrayView view;
  view.tooltip = base::TruncateRunes(tooltip, kTrayTooltipMaxChars);
  auto entry = [&](int id, std::string label, bool enabled = true) {
    TrayMenuItem item;
    item.id = id;
    item.label = std::move(label);
    item.enabled = enabled;
    view.menu.push_back(std::move(item));
  };
  auto separator = [&] {
    TrayMenuItem item;
    item.separator = true;
    view.menu.push_back(std::move(item));
  };
  entry(0, status, false);
  separator();
  entry(kTrayShowID, "打开主窗口");
  entry(kTrayToggleRelayID, snap.IsRunning ? "暂停家庭直连" : "开启家庭直连");
  entry(kTrayRefreshID, "刷新网络与主机", snap.IsRunning);
  entry(kTrayAutoStartID, "开机自动启动");
  view.menu.back().checkable = true;
  view.menu.back().checked = autoStartOn;
  separator();
  entry(kTrayQuitID, "退出 Tessaro");
  return view;
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY
