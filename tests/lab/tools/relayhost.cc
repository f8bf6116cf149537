// relayhost: runs one RelayServer for lab scripts and makes its state
// readable from outside: the snapshot JSON is rewritten (atomically) every
// --interval-ms into --snapshot, and the pairing link goes to --link-file
// once the relay runs. SIGINT/SIGTERM stop the relay, write a last snapshot
// and end with status 0. A test peer, never part of the product.
//
//   relayhost --config-dir DIR --log-dir DIR --snapshot FILE --link-file FILE
//             [--port N] [--max-sessions N] [--allow-loopback] [--low-mem]
//             [--loopback] [--interval-ms N]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "profile/config_store.h"
#include "relay/relay_server.h"
#include "relay/snapshot.h"

using namespace tessaro;

namespace {

std::atomic<bool> gStop{false};
void onSignal(int) { gStop = true; }

void writeAtomically(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

int usage() {
  std::fprintf(
      stderr,
      "usage: relayhost --config-dir DIR --log-dir DIR --snapshot FILE --link-file FILE [--port N]\n"
      "                 [--max-sessions N] [--allow-loopback] [--low-mem] [--loopback] [--interval-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configDir, logDir, snapshotFile, linkFile;
  int port = 0, maxSessions = 0, intervalMs = 100;
  bool allowLoopback = false, lowMem = false, loopback = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--config-dir")
      configDir = next();
    else if (a == "--log-dir")
      logDir = next();
    else if (a == "--snapshot")
      snapshotFile = next();
    else if (a == "--link-file")
      linkFile = next();
    else if (a == "--port")
      port = std::atoi(next().c_str());
    else if (a == "--max-sessions")
      maxSessions = std::atoi(next().c_str());
    else if (a == "--interval-ms")
      intervalMs = std::max(10, std::atoi(next().c_str()));
    else if (a == "--allow-loopback")
      allowLoopback = true;
    else if (a == "--low-mem")
      lowMem = true;
    else if (a == "--loopback")
      loopback = true;
    else
      return usage();
  }
  if (configDir.empty() || logDir.empty()) return usage();
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  relay::RelayServerOptions ro;
  ro.Store =
      std::make_shared<profile::ConfigStore>((std::filesystem::path(configDir) / "config.json").string());
  ro.LogDir = logDir;
  ro.Platform = "linux";
  ro.DeviceName = "Lab Relay";
  ro.AllowLoopback = allowLoopback;
  ro.MaxConcurrentSessions = maxSessions;
  ro.LowMemMode = lowMem;
  ro.BindLoopbackOnly = loopback;
  ro.DisableSideEffects = true;
  auto built = relay::NewRelayServer(std::move(ro));
  if (!built) {
    std::fprintf(stderr, "relayhost: %s\n", built.error().Message().c_str());
    return 1;
  }
  relay::RelayServer& relay = **built;
  // The lab never talks to a signaling server.
  profile::Config cfg = relay.Config();
  (void)relay.UpdateConfig(cfg.Name, cfg.Port, cfg.CustomHost, "off");
  auto st = relay.Start(static_cast<uint16_t>(std::clamp(port, 0, 65535)));
  if (!st) {
    std::fprintf(stderr, "relayhost: start: %s\n", st.error().Message().c_str());
    return 1;
  }
  relay::Snapshot snap = relay.Snapshot();
  writeAtomically(linkFile, snap.PairingURL);
  writeAtomically(snapshotFile, base::DumpJSON(relay::SnapshotToJSON(snap)));
  std::printf("relay running port=%u\n", snap.BoundPort);
  std::fflush(stdout);
  while (!gStop) {
    poll(nullptr, 0, intervalMs);
    writeAtomically(snapshotFile, base::DumpJSON(relay::SnapshotToJSON(relay.Snapshot())));
  }
  relay.Stop();
  writeAtomically(snapshotFile, base::DumpJSON(relay::SnapshotToJSON(relay.Snapshot())));
  std::printf("relay stopped\n");
  return 0;
}
