#include "cmd/tessaro/run.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/strings.h"
#include "cmd/tessaro/desktop.h"
#include "cmd/tessaro/pairing_command.h"
#include "cmd/tessaro/process.h"
#include "cmd/tessaro/selftest.h"
#include "cmd/tessaro/station.h"
#include "cmd/tessaro/termination.h"
#include "cmd/tessaro/watchdog.h"
#include "network/interfaces.h"
#include "platform/device_name.h"
#include "platform/service_notify.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "relay/relay_server.h"
#include "webui/startup.h"

namespace tessaro::cmd {

namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
// sysexits' EX_CONFIG: the configuration prevents the start (the service unit
// does not restart on it).
constexpr int kExitConfig = 78;
constexpr int kQuietZoneModules = 4;
constexpr const char* kJournalErrorPrefix = "<3>";
constexpr const char* kSingleInstanceName = "Bellwyn_Tessaro_SingleInstance";
constexpr const char* kFullBlock = "\xe2\x96\x88";  // █
constexpr const char* kUpperHalf = "\xe2\x96\x80";  // ▀
constexpr const char* kLowerHalf = "\xe2\x96\x84";  // ▄

// The run the headless loop reports on; set by runModes for its duration.
Station* currentStation = nullptr;

}  // namespace

std::string renderQRText(const std::string& text) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (code == nullptr) return "";
  const int width = code->width;
  const int size = width + 2 * kQuietZoneModules;
  // Dark modules of the code, quiet zone included.
  auto dark = [&](int x, int y) {
    x -= kQuietZoneModules;
    y -= kQuietZoneModules;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  // Two module rows per text line. Light modules are drawn, so on a terminal
  // with light text on a dark background the dark modules stay dark.
  std::string out;
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      bool top = dark(x, y);
      bool bottom = y + 1 < size ? dark(x, y + 1) : true;
      if (y + 1 >= size) {
        out += top ? " " : kUpperHalf;
      } else if (top == bottom) {
        out += top ? " " : kFullBlock;
      } else {
        out += top ? kLowerHalf : kUpperHalf;
      }
    }
    out += "\n";
  }
  QRcode_free(code);
  return out;
}

int runHeadless(relay::RelayServer& relay, const std::string& consoleBaseURL, bool openBrowser,
                const base::ContextPtr& stop) {
  relay::Snapshot snap = relay.Snapshot();
  std::fputs(fmt::format("Tessaro 正在运行（{} · UDP {}）\n", snap.Platform, snap.BoundPort).c_str(), stdout);
  // The tokens that give access stay out of the journal, which other users
  // of the machine may read; a terminal, a container's log or a file a NAS
  // wrapper reads gets them.
  bool secretsShown = !stdoutIsJournal();
  webui::ConsoleAddress address{consoleBaseURL, consoleBaseURL, true};
  if (currentStation != nullptr && !consoleBaseURL.empty()) {
    address = webui::headlessConsoleAddress(currentStation->Console(), consoleBaseURL, snap.LANIPv4);
  }
  if (!address.url.empty()) {
    const std::string& shown = secretsShown ? address.url : address.urlWithoutToken;
    const bool lanAsked = currentStation != nullptr && currentStation->Console().LANMode();
    if (address.loopbackOnly && lanAsked) {
      // LAN mode was asked for (--lan-ui, TESSARO_LAN_UI) with an explicit
      // loopback address: the address given wins.
      std::fputs(fmt::format("管理控制台（仅限本机访问）：{}\n", shown).c_str(), stdout);
      std::fputs(
          fmt::format(
              "局域网访问已开启，但 --ui-addr 明确指定了本机地址，明确给出的地址优先：要让局域网内的设备"
              "打开控制台，请改为 --ui-addr=0.0.0.0:{}（或不指定 --ui-addr）\n",
              address.port)
              .c_str(),
          stdout);
    } else if (address.loopbackOnly) {
      std::fputs(fmt::format("管理控制台（仅限本机访问）：{}\n", shown).c_str(), stdout);
      std::fputs(fmt::format("局域网内的其他设备无法打开此地址：请以 --lan-ui 启动，或经 SSH 隧道访问："
                             "ssh -L {}:127.0.0.1:{} <用户名>@{}\n",
                             address.port, address.port, snap.LANIPv4.empty() ? "<本机地址>" : snap.LANIPv4)
                     .c_str(),
                 stdout);
    } else {
      std::fputs(fmt::format("管理控制台（仅限局域网访问）：{}\n", shown).c_str(), stdout);
    }
  }
  if (secretsShown) {
    std::fputs(fmt::format("手机配对链接：{}\n", snap.PairingURL).c_str(), stdout);
    std::string qrText = snap.QRPairingURL.empty() ? snap.PairingURL : snap.QRPairingURL;
    std::string qr = renderQRText(qrText);
    if (!qr.empty()) {
      std::fputs("\n请使用 iPhone / iPad 版 Bellwyn 扫描下方配对二维码：\n", stdout);
      std::fputs(qr.c_str(), stdout);
    }
  } else {
    webui::accessHelp help =
        webui::accessHelpFor(currentStation != nullptr ? currentStation->ConfigDir() : "", serviceUserName());
    std::string command = help.serviceCommand.empty() ? help.command : help.serviceCommand;
    std::fputs(fmt::format("手机配对链接与控制台令牌不写入系统日志：请在本机运行 {} 查看带令牌的控制台地址、"
                           "配对链接与二维码\n",
                           command)
                   .c_str(),
               stdout);
  }
  std::fflush(stdout);
  if (openBrowser && !address.url.empty()) {
    (void)platform::shellExecute("open", address.url, "", platform::ShowMode::Normal);
  }

  stop->Wait();
  return kExitOK;
}

int runModes(const Options& opts, const Settings& settings) {
  if (opts.selftest) {
    auto st = runSelfTest(settings.platform);
    if (!st) {
      std::fputs(fmt::format("SELFTEST_FAILED: {}\n", st.error().Message()).c_str(), stderr);
      return kExitFailure;
    }
    std::fputs("SELFTEST_OK\n", stdout);
    return kExitOK;
  }
  if (opts.pairing) return runPairingCommand(settings.configDir, stdout, stderr, renderQRText);
  if (!opts.headless) handOverToDesktopProgram();

  // From here on every termination request ends the run through the ordered
  // stop, whatever state start-up has reached.
  auto [stopCtx, stopCancel] = base::WithCancel(base::Context::Background());
  TerminationSignals signals(stopCancel);

  // Without a display that opens (or without the desktop libraries) desktop
  // mode runs as the headless one, and takes no desktop guard.
  bool headless = opts.headless || !desktopShellAvailable();

  platform::SingleInstance guard;
  if (!headless && settings.configDir.empty()) {
    // A later start asks this one to show its window.
    guard = platform::AcquireSingleInstance(kSingleInstanceName, requestDesktopShow);
    if (guard.anotherRunning) return kExitOK;
  }

  StationSettings stationSettings;
  stationSettings.relayMustRun = headless;
  // In headless mode the log goes to standard error as well, so a service's
  // journal shows what the console shows, with the journal's own stamps and
  // the lines' priorities.
  if (headless) {
    bool journal = stderrIsJournal();
    stationSettings.logMirror = [journal](const relay::LogEntry& entry) {
      std::fputs((relay::MirrorLine(entry, journal) + "\n").c_str(), stderr);
    };
  }
  auto opened = Station::Open(settings, stationSettings);
  if (!opened) {
    // The line that says why the service stopped is an error in the journal.
    std::string priority = stderrIsJournal() ? kJournalErrorPrefix : "";
    std::fputs((priority + opened.error().Message() + "\n").c_str(), stderr);
    if (guard.release) guard.release();
    return opened.error().Is(ErrStartupConfig) ? kExitConfig : kExitFailure;
  }
  Station& station = **opened;
  // Headless runs have these on standard error already, through the log.
  if (!headless && !station.KeptUnusableConfig().empty()) {
    std::fputs(fmt::format("配置文件无法使用，已另存为 {}，并生成了新的身份（已配对的手机需重新配对）\n",
                           station.KeptUnusableConfig())
                   .c_str(),
               stderr);
  }
  if (!headless && !station.RelayStartError().empty()) {
    std::fputs(fmt::format("中转服务未能启动：{}\n", station.RelayStartError()).c_str(), stderr);
  }

  std::unique_ptr<ParentWatchdog> watchdog;
  if (opts.watchParent) watchdog = startParentWatchdog(parentProcessID(), stopCancel);

  (void)platform::notifyServiceReady(fmt::format("UDP {}", station.Relay().Snapshot().BoundPort));
  currentStation = &station;
  if (stopCtx->IsDone()) {
    // A termination request came during start-up: straight to the stop.
  } else if (headless) {
    runHeadless(station.Relay(), station.BaseURL(), opts.open, stopCtx);
  } else {
    DesktopOptions desktop;
    desktop.stop = stopCtx;
    webui::Server& console = station.Console();
    runPlatformApp(
        station.Relay(), [&console] { console.NotifyStateChanged(); }, station.BaseURL(), opts.minimized,
        desktop);
  }
  currentStation = nullptr;

  (void)platform::notifyServiceStopping();
  watchdog.reset();
  station.Stop();
  opened->reset();
  stopCancel();
  if (guard.release) guard.release();
  return kExitOK;
}

}  // namespace tessaro::cmd
