#include "cmd/tessaro/selftest.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/context.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "cmd/tessaro/process.h"
#include "network/http_client.h"
#include "profile/config_store.h"
#include "profile/platform.h"
#include "relay/relay_server.h"
#include "webui/server.h"
#include "webui/ui_state.h"

namespace tessaro::cmd {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTempPrefix = "tessaro-selftest-";
constexpr const char* kConsoleHost = "127.0.0.1";
constexpr auto kRequestTimeout = 3s;

// Removes the directory when the test ends, whatever its outcome.
class tempDir {
 public:
  tempDir() = default;
  ~tempDir() {
    // The path is empty until Create succeeds, and then there is nothing to remove.
    if (path_.empty()) return;
    removeTree(path_);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  base::Status Create() {
    auto made = makePrivateTempDir(kTempPrefix);
    if (!made) return base::Err(base::Wrapf(made.error(), "create temp dir: "));
    path_ = *made;
    return base::Ok();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An error here means that no response was obtained; the HTTP status is left for the caller to
// check.
base::Result<network::HTTPResponse> httpGet(const network::HTTPClient& client, const std::string& url) {
  network::HTTPRequest req;
  req.url = url;
  return client.Do(*base::Context::Background(), req);
}

}  // namespace

base::Status runSelfTest(const std::string& platformOption) {
  // Declared first so it is removed last, after relay and console are gone.
  tempDir dir;
  if (auto st = dir.Create(); !st) return st;

  relay::RelayServerOptions opts;
  opts.Platform = profile::ParsePlatform(platformOption);
  opts.Store = std::make_shared<profile::ConfigStore>(joinPath(dir.path(), profile::kConfigFileName));
  opts.LogDir = dir.path();
  opts.AllowLoopback = true;
  opts.BindLoopbackOnly = true;
  opts.DisableSideEffects = true;
  auto built = relay::NewRelayServer(std::move(opts));
  if (!built) return base::Err(base::Wrapf(built.error(), "NewRelayServer: "));
  std::unique_ptr<relay::RelayServer> relaySrv = std::move(*built);

  struct relayStopper {
    relay::RelayServer& r;
    ~relayStopper() { r.Stop(); }
  };
  if (auto st = relaySrv->Start(0); !st) {
    relaySrv->Stop();
    return base::Err(base::Wrapf(st.error(), "relaySrv.Start: "));
  }
  relayStopper stopRelay{*relaySrv};

  std::unique_ptr<webui::Server> uiSrv = webui::NewServer(*relaySrv);
  auto url = uiSrv->StartWithOptions(network::HostPort{kConsoleHost, 0}, false, "", false);
  if (!url) return base::Err(base::Wrapf(url.error(), "uiSrv.StartWithOptions: "));
  struct consoleCloser {
    webui::Server& s;
    ~consoleCloser() { s.Close(); }
  } closeConsole{*uiSrv};

  std::string base = url->substr(0, url->find('?'));
  network::HTTPClient client(network::NewPlainHTTPTransport(), kRequestTimeout);

  auto index = httpGet(client, *url);
  if (!index) return base::Err(base::Wrapf(index.error(), "GET index: "));
  if (index->status != 200 || !base::Contains(index->body, "Tessaro")) {
    return base::Err(
        base::Errorf("unexpected index response: status={} len={}", index->status, index->body.size()));
  }

  auto state = httpGet(client, base + "api/state?token=" + uiSrv->Token());
  if (!state) return base::Err(base::Wrapf(state.error(), "GET /api/state: "));
  if (state->status != 200) return base::Err(base::Errorf("/api/state status={}", state->status));
  std::string commit = buildinfo::GitCommit;
  if (!commit.empty()) {
    std::string got = state->Header("X-Tessaro-Commit");
    if (got != commit) {
      return base::Err(
          base::Errorf("X-Tessaro-Commit mismatch: got={} want={}", base::Quote(got), base::Quote(commit)));
    }
  }
  auto ui = webui::DecodeUIState(state->body);
  if (!ui) return base::Err(base::Wrapf(ui.error(), "decode UIState: "));
  const relay::Snapshot& s = ui->Snapshot;
  if (!s.IsRunning || s.BoundPort == 0 || s.QRPairingURL.empty() || ui->AppVersion.empty()) {
    return base::Err(base::Errorf("invalid UIState in selftest: running={} port={} qr={} ver={}", s.IsRunning,
                                  s.BoundPort, !s.QRPairingURL.empty(), base::Quote(ui->AppVersion)));
  }

  auto qr = httpGet(client, base + "api/qr.svg?token=" + uiSrv->Token());
  if (!qr) return base::Err(base::Wrapf(qr.error(), "GET /api/qr.svg: "));
  if (qr->status != 200 || !base::Contains(qr->body, "<svg")) {
    return base::Err(base::Errorf("unexpected /api/qr.svg response: status={}", qr->status));
  }
  return base::Ok();
}

}  // namespace tessaro::cmd
