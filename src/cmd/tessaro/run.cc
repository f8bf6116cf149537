#include "cmd/tessaro/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <qrencode.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/strings.h"
#include "cmd/tessaro/desktop.h"
#include "cmd/tessaro/ready_file.h"
#include "cmd/tessaro/selftest.h"
#include "cmd/tessaro/watchdog.h"
#include "network/interfaces.h"
#include "platform/device_name.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "profile/config_store.h"
#include "profile/platform.h"
#include "relay/relay_server.h"
#include "webui/startup.h"

namespace tessaro::cmd {

namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kQuietZoneModules = 4;
constexpr const char* kSingleInstanceName = "Bellwyn_Tessaro_SingleInstance";
constexpr const char* kFullBlock = "\xe2\x96\x88";  // █
constexpr const char* kUpperHalf = "\xe2\x96\x80";  // ▀
constexpr const char* kLowerHalf = "\xe2\x96\x84";  // ▄

// The change hook's view of the web console; written once before the
// console starts serving and read by relay tasks at any time.
std::atomic<webui::Server*> consoleHolder{nullptr};

void notifyStateListener() {
  if (auto* console = consoleHolder.load()) console->NotifyStateChanged();
}

// Turns SIGINT and SIGTERM into a readable descriptor for as long as it
// lives; the previous dispositions come back when it goes.
class terminationPipe {
 public:
  terminationPipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    writeFd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~terminationPipe() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    writeFd.store(-1);
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  terminationPipe(const terminationPipe&) = delete;
  terminationPipe& operator=(const terminationPipe&) = delete;
  int readFd() const { return fds_[0]; }

 private:
  static void onSignal(int) {
    int saved = errno;
    int fd = writeFd.load();
    if (fd >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
  }
  static inline std::atomic<int> writeFd{-1};
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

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
  // Listening starts before anything is printed, so an early request is kept.
  terminationPipe pipe;

  relay::Snapshot snap = relay.Snapshot();
  std::fputs(fmt::format("Tessaro 正在运行（{} · UDP {}）\n", snap.Platform, snap.BoundPort).c_str(), stdout);
  std::string consoleURL = consoleBaseURL;
  if (auto* console = consoleHolder.load(); console != nullptr && !consoleBaseURL.empty()) {
    consoleURL = webui::headlessConsoleURL(*console, consoleBaseURL, snap.LANIPv4);
  }
  if (!consoleURL.empty()) {
    std::fputs(fmt::format("管理控制台（仅限局域网访问）：{}\n", consoleURL).c_str(), stdout);
  }
  std::fputs(fmt::format("手机配对链接：{}\n", snap.PairingURL).c_str(), stdout);
  std::string qrText = snap.QRPairingURL.empty() ? snap.PairingURL : snap.QRPairingURL;
  std::string qr = renderQRText(qrText);
  if (!qr.empty()) {
    std::fputs("\n请使用 iPhone / iPad 版 Bellwyn 扫描下方配对二维码：\n", stdout);
    std::fputs(qr.c_str(), stdout);
  }
  std::fflush(stdout);
  if (openBrowser && !consoleURL.empty()) {
    (void)platform::shellExecute("open", consoleURL, "", platform::ShowMode::Normal);
  }

  pollfd fds[2] = {{pipe.readFd(), POLLIN, 0}, {stop->Done(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return kExitOK;
}

int runModes(const Options& opts) {
  if (opts.selftest) {
    auto st = runSelfTest(opts.platform);
    if (!st) {
      std::fputs(fmt::format("SELFTEST_FAILED: {}\n", st.error().Message()).c_str(), stderr);
      return kExitFailure;
    }
    std::fputs("SELFTEST_OK\n", stdout);
    return kExitOK;
  }
  // Without a display that opens (or without the desktop libraries) desktop
  // mode runs as the headless one.
  bool headless = opts.headless || !desktopShellAvailable();

  platform::SingleInstance guard;
  if (!opts.headless && base::TrimSpace(opts.configDir).empty()) {
    // A later start asks this one to show its window.
    guard = platform::AcquireSingleInstance(kSingleInstanceName, requestDesktopShow);
    if (guard.anotherRunning) return kExitOK;
  }

  std::string configDir(base::TrimSpace(opts.configDir));
  if (configDir.empty()) {
    auto dir = profile::DefaultConfigDir();
    configDir = dir ? *dir : std::string(".");
  }
  auto store = std::make_shared<profile::ConfigStore>(
      (std::filesystem::path(configDir) / profile::kConfigFileName).string());

  std::string bindInterface(base::TrimSpace(opts.bindInterface));
  if (!bindInterface.empty()) network::SetBindInterface(bindInterface);

  relay::RelayServerOptions ro;
  std::string ps5IPs(base::TrimSpace(opts.ps5IPs));
  if (!ps5IPs.empty()) ro.StaticPS5IPs = {ps5IPs};
  ro.Platform = profile::ParsePlatform(opts.platform);
  ro.Store = store;
  ro.LogDir = platform::DefaultLogDir();
  ro.MaxConcurrentSessions = static_cast<int>(std::clamp<int64_t>(opts.maxSessions, 0, 1 << 20));
  ro.LowMemMode = opts.lowMem;
  ro.OnChange = notifyStateListener;
  auto built = relay::NewRelayServer(std::move(ro));
  if (!built) {
    std::fputs(fmt::format("初始化中转配置失败: {}\n", built.error().Message()).c_str(), stderr);
    return kExitFailure;
  }
  relay::RelayServer& relay = **built;

  if (!opts.servicePresets.empty() || !opts.extraTCPPorts.empty() || !opts.extraUDPPorts.empty() ||
      opts.maxSessions >= 1) {
    profile::Config cur = relay.Config();
    auto st = relay.UpdateServiceConfig(
        !opts.servicePresets.empty() ? opts.servicePresets : cur.ServicePresets,
        !opts.extraTCPPorts.empty() ? opts.extraTCPPorts : cur.ExtraTCPPorts,
        !opts.extraUDPPorts.empty() ? opts.extraUDPPorts : cur.ExtraUDPPorts,
        opts.maxSessions >= 1 ? static_cast<int>(std::min<int64_t>(opts.maxSessions, 1 << 20))
                              : static_cast<int>(cur.MaxConcurrentSessions));
    if (!st) {
      std::fputs(fmt::format("应用通用服务配置失败: {}\n", st.error().Message()).c_str(), stderr);
      return kExitFailure;
    }
  }
  std::string name(base::TrimSpace(opts.name));
  if (!name.empty()) {
    profile::Config cur = relay.Config();
    if (name != cur.Name) (void)relay.UpdateConfig(name, cur.Port, cur.CustomHost, cur.SignalURL);
  }

  auto started = webui::StartConsole(relay, opts.uiAddr, opts.lanUI, opts.uiToken, opts.uiHosts);
  if (!started) {
    std::fputs(fmt::format("启动控制台服务失败: {}\n", started.error().Message()).c_str(), stderr);
    return kExitFailure;
  }
  std::unique_ptr<webui::Server> console = std::move(started->server);
  const std::string baseURL = started->baseURL;
  consoleHolder.store(console.get());

  uint16_t portOverride = opts.port >= 1 && opts.port <= 65535 ? static_cast<uint16_t>(opts.port) : 0;
  if (relay.Config().RelayEnabled || portOverride != 0 || headless) (void)relay.Start(portOverride);

  std::string readyFile(base::TrimSpace(opts.readyFile));
  if (!readyFile.empty()) {
    auto st = writeReadyFile(readyFile, baseURL, console->Token(), console->BoundPort());
    if (!st) {
      std::fputs(fmt::format("写入 ready-file 失败: {}\n", st.error().Message()).c_str(), stderr);
      return kExitFailure;
    }
  }

  auto [stopCtx, stopCancel] = base::WithCancel(base::Context::Background());
  std::unique_ptr<ParentWatchdog> watchdog;
  if (opts.watchParent) watchdog = startParentWatchdog(getppid(), stopCancel);

  if (headless) {
    runHeadless(relay, baseURL, opts.open, stopCtx);
  } else {
    DesktopOptions desktop;
    desktop.stop = stopCtx;
    runPlatformApp(relay, notifyStateListener, baseURL, opts.minimized, desktop);
  }

  watchdog.reset();
  relay.Stop();
  console->Close();
  consoleHolder.store(nullptr);
  stopCancel();
  if (guard.release) guard.release();
  return kExitOK;
}

}  // namespace tessaro::cmd
