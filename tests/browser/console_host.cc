// tessaro-console-host: the relay and its web console started the way the
// process entry starts them, for the browser and lab tests that run inside
// network namespaces. Options:
//   --config-dir DIR   --ui-addr ADDR   --lan-ui   --ui-token TOKEN
//   --ready-file PATH  --platform P     --name NAME   --signal-url URL
//   --ui-hosts NAMES
// It starts the relay in normal mode, starts the console, writes the ready
// file, prints "console-host ready <url>" and runs until SIGINT or SIGTERM,
// then prints "console-host stopped by SIG... from pid N".
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/strings.h"
#include "cmd/tessaro/ready_file.h"
#include "profile/config_store.h"
#include "profile/platform.h"
#include "relay/relay_server.h"
#include "webui/startup.h"

namespace {

std::atomic<tessaro::webui::Server*> gConsole{nullptr};
void notifyConsole() {
  if (auto* s = gConsole.load()) s->NotifyStateChanged();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaro;
  // Every thread inherits the blocked stop signals; the main thread takes
  // them with sigwait at the end.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::string configDir = ".", uiAddr = "127.0.0.1:0", token, readyFile, platform, name, signalURL, uiHosts;
  bool lan = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--config-dir")
      configDir = value();
    else if (a == "--ui-addr")
      uiAddr = value();
    else if (a == "--lan-ui")
      lan = true;
    else if (a == "--ui-token")
      token = value();
    else if (a == "--ready-file")
      readyFile = value();
    else if (a == "--platform")
      platform = value();
    else if (a == "--name")
      name = value();
    else if (a == "--signal-url")
      signalURL = value();
    else if (a == "--ui-hosts")
      uiHosts = value();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  relay::RelayServerOptions o;
  o.Platform = profile::ParsePlatform(platform);
  o.Store = std::make_shared<profile::ConfigStore>(
      (std::filesystem::path(configDir) / profile::kConfigFileName).string());
  o.LogDir = configDir;
  o.OnChange = notifyConsole;
  auto built = relay::NewRelayServer(std::move(o));
  if (!built) {
    std::fprintf(stderr, "relay: %s\n", built.error().Message().c_str());
    return 1;
  }
  relay::RelayServer& relay = **built;
  profile::Config cfg = relay.Config();
  (void)relay.UpdateConfig(name.empty() ? cfg.Name : name, cfg.Port, cfg.CustomHost,
                           signalURL.empty() ? cfg.SignalURL : signalURL);

  webui::ConsoleKeeping keeping;
  keeping.help = webui::accessHelpFor(configDir, "tessaro");
  // As the program's start-up hands them down: the address split, the token trimmed.
  auto address = webui::parseConsoleAddress(uiAddr, lan);
  if (!address) {
    std::fprintf(stderr, "启动控制台服务失败: %s\n", address.error().Message().c_str());
    return 1;
  }
  std::string fixedToken(base::TrimSpace(token));
  auto console = webui::StartConsole(relay, *address, lan, fixedToken, uiHosts, std::move(keeping));
  if (!console) {
    std::fprintf(stderr, "启动控制台服务失败: %s\n", console.error().Message().c_str());
    return 1;
  }
  gConsole.store(console->server.get());
  (void)relay.Start(0);
  if (!readyFile.empty()) {
    auto st = cmd::writeReadyFile(readyFile, console->baseURL, console->server->Token(),
                                  console->server->BoundPort());
    if (!st) {
      std::fprintf(stderr, "写入 ready-file 失败: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  std::printf("console-host ready %s\n", console->baseURL.c_str());
  std::fflush(stdout);
  // Who stopped it goes into the log: a console that stops before its test
  // is done shows up as refused connections there.
  siginfo_t info{};
  while (sigwaitinfo(&stopSignals, &info) < 0) {
  }

  relay.Stop();
  console->server->Close();
  gConsole.store(nullptr);
  std::printf("console-host stopped by SIG%s from pid %ld\n", sigabbrev_np(info.si_signo),
              static_cast<long>(info.si_pid));
  return 0;
}
