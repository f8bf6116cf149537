#include "cmd/tessaro/station.h"

#include <fmt/format.h>

#include "cmd/tessaro/console_token.h"
#include "cmd/tessaro/process.h"
#include "cmd/tessaro/ready_file.h"
#include "network/interfaces.h"
#include "platform/device_name.h"
#include "profile/config_store.h"
#include "relay/relay_server.h"
#include "webui/server.h"
#include "webui/startup.h"

namespace tessaro::cmd {

const base::Error ErrStartupConfig = base::Error::Sentinel("start-up prevented by the configuration");

namespace {

// The error Open returns for a failure of the configuration's making.
base::Unexpected configFault(std::string message) {
  return base::Err(base::Error::Wrap(std::move(message), ErrStartupConfig));
}

std::string configDirFor(const Settings& opts) {
  if (!opts.configDir.empty()) return opts.configDir;
  auto def = profile::DefaultConfigDir();
  return def ? *def : std::string(".");
}

}  // namespace

// The pointer is held through a shared_ptr because the relay's hook keeps its own copy and must
// not depend on the Station's lifetime.
Station::Station() : consoleView_(std::make_shared<std::atomic<webui::Server*>>(nullptr)) {}

Station::~Station() { Stop(); }

base::Result<std::unique_ptr<Station>> Station::Open(const Settings& opts, const StationSettings& settings) {
  std::unique_ptr<Station> st(new Station());
  st->configDir_ = configDirFor(opts);
  auto store = std::make_shared<profile::ConfigStore>(joinPath(st->configDir_, profile::kConfigFileName));

  if (!opts.bindInterface.empty()) network::SetBindInterface(opts.bindInterface);

  relay::RelayServerOptions ro;
  if (!opts.staticPS5IPs.empty()) ro.StaticPS5IPs = {opts.staticPS5IPs};
  ro.Platform = opts.platform;
  ro.Store = store;
  ro.LogDir = opts.logDir.empty() ? platform::DefaultLogDir() : opts.logDir;
  ro.MaxConcurrentSessions = opts.maxSessions;
  ro.LowMemMode = opts.lowMem;
  // The console pumps' busy-poll costs a processor share per streaming
  // session for a few microseconds, so it runs only when asked for.
  ro.ReadSpinSlots = opts.readSpin ? -1 : 0;
  ro.OnChange = [view = st->consoleView_] {
    if (auto* console = view->load()) console->NotifyStateChanged();
  };
  ro.LogMirror = settings.logMirror;
  ro.BindLoopbackOnly = settings.relayLoopbackOnly;
  ro.DisableSideEffects = settings.relayLoopbackOnly;
  auto built = relay::NewRelayServer(std::move(ro));
  if (!built) return configFault(fmt::format("初始化中转配置失败: {}", built.error().Message()));
  st->relay_ = std::move(*built);
  st->keptUnusable_ = store->KeptUnusableFile();
  relay::RelayServer& relay = *st->relay_;

  if (!opts.servicePresets.empty() || !opts.extraTCPPorts.empty() || !opts.extraUDPPorts.empty() ||
      opts.maxSessions >= 1) {
    profile::Config cur = relay.Config();
    auto applied = relay.UpdateServiceConfig(
        !opts.servicePresets.empty() ? opts.servicePresets : cur.ServicePresets,
        !opts.extraTCPPorts.empty() ? opts.extraTCPPorts : cur.ExtraTCPPorts,
        !opts.extraUDPPorts.empty() ? opts.extraUDPPorts : cur.ExtraUDPPorts,
        opts.maxSessions >= 1 ? opts.maxSessions : static_cast<int>(cur.MaxConcurrentSessions));
    if (!applied) return configFault(fmt::format("应用通用服务配置失败: {}", applied.error().Message()));
  }
  if (!opts.name.empty()) {
    profile::Config cur = relay.Config();
    if (opts.name != cur.Name) (void)relay.UpdateConfig(opts.name, cur.Port, cur.CustomHost, cur.SignalURL);
  }

  webui::ConsoleKeeping keeping;
  keeping.help = webui::accessHelpFor(st->configDir_, serviceUserName());
  // Without a token of its own the console keeps one across runs; a
  // directory it cannot be kept in leaves this run a token of its own.
  if (opts.consoleToken.empty() && !opts.lanConsole) {
    if (auto kept = loadOrCreateConsoleToken(st->configDir_)) {
      keeping.keptToken = *kept;
      keeping.keepToken = [raw = st.get()](const std::string& token) {
        return raw->consoleTokenReplaced(token);
      };
    }
  }
  if (!opts.consoleAddress) {
    return configFault(fmt::format("启动控制台服务失败: {}", opts.consoleAddress.error().Message()));
  }
  auto started = webui::StartConsole(relay, *opts.consoleAddress, opts.lanConsole, opts.consoleToken,
                                     opts.consoleHostNames, std::move(keeping));
  if (!started) return configFault(fmt::format("启动控制台服务失败: {}", started.error().Message()));
  st->console_ = std::move(started->server);
  st->baseURL_ = started->baseURL;
  st->consoleView_->store(st->console_.get());
  relay.SetConsolePort(st->console_->BoundPort());

  const uint16_t portOverride = opts.relayPort;
  if (relay.Config().RelayEnabled || portOverride != 0 || settings.relayMustRun) {
    auto run = relay.Start(portOverride);
    if (!run) {
      st->relayStartError_ = run.error().Message();
      if (settings.relayMustRun) {
        uint16_t tried = portOverride != 0 ? portOverride : relay.Config().Port;
        return configFault(fmt::format("Tessaro 未能启动（{} · UDP {}）：{}", relay.Snapshot().Platform,
                                       tried, st->relayStartError_));
      }
    }
  }

  if (!opts.readyFile.empty()) {
    auto written =
        writeReadyFile(opts.readyFile, st->baseURL_, st->console_->Token(), st->console_->BoundPort());
    if (!written) return base::Err(fmt::format("写入 ready-file 失败: {}", written.error().Message()));
    st->readyFile_ = opts.readyFile;
  }
  // The same record beside config.json, for `tessaro pairing`: it is how a
  // later command finds this run's console and token. Best effort.
  std::string record = joinPath(st->configDir_, kConsoleRecordName);
  if (writeReadyFile(record, st->baseURL_, st->console_->Token(), st->console_->BoundPort())) {
    st->consoleRecord_ = record;
  }
  return st;
}

base::Status Station::consoleTokenReplaced(const std::string& token) {
  if (auto st = storeConsoleToken(configDir_, token); !st) return st;
  // The records name the token: `tessaro pairing` and the ready file's
  // reader get the new one.
  std::string url = console_->BaseURL();
  if (!readyFile_.empty()) (void)writeReadyFile(readyFile_, url, token, console_->BoundPort());
  if (!consoleRecord_.empty()) (void)writeReadyFile(consoleRecord_, url, token, console_->BoundPort());
  return base::Ok();
}

void Station::Stop() {
  // Stop runs again from the destructor after an explicit call, so the flag makes the second run
  // do nothing. After a failed Open, relay_ or console_ may still be null, hence the tests below.
  if (stopped_) return;
  stopped_ = true;
  // The relay's last change notice still reaches the console; after that the
  // hook sees none, so nothing touches the console once it closes.
  if (relay_) relay_->Stop();
  consoleView_->store(nullptr);
  if (console_) console_->Close();
  // removeReadyFile compares the stored pid first, so a record written since by another run
  // survives.
  if (!readyFile_.empty()) removeReadyFile(readyFile_);
  if (!consoleRecord_.empty()) removeReadyFile(consoleRecord_);
}

}  // namespace tessaro::cmd
