// Resident memory of a relay whose LAN host stops reading: a relay on
// loopback in this process, a reference phone that writes a TCP stream as
// fast as its window allows, and a host that accepts the connection and
// never reads. Prints the relay process's resident memory before, at its
// peak and after, the bytes the phone got out, and whether the relay ended
// the stream with its close notice. Usage: relay-bench-stalled-host [MiB]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/client.h"
#include "client/streams.h"
#include "profile/config_store.h"
#include "profile/pairing.h"
#include "relay/relay_server.h"

using namespace tessaro;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPiece = 64 << 10;

// VmRSS or VmHWM of this process, in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = static_cast<size_t>(argc > 1 ? std::stoul(argv[1]) : 300) << 20;
  char tmpl[] = "/tmp/stalled_host_XXXXXX";
  std::string dir = mkdtemp(tmpl);

  int host = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(host, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(host, reinterpret_cast<sockaddr*>(&a), &len);
  listen(host, 1);
  uint16_t hostPort = ntohs(a.sin_port);

  relay::RelayServerOptions o;
  o.Store = std::make_shared<profile::ConfigStore>(dir + "/config.json");
  o.LogDir = dir + "/logs";
  o.BindLoopbackOnly = true;
  o.DisableSideEffects = true;
  o.AllowLoopback = true;
  o.AllowedTCPPorts = {{hostPort, true}};
  auto r = relay::NewRelayServer(std::move(o));
  if (!r || !(*r)->Start(0)) return 1;
  auto& relaySrv = **r;
  profile::PairingPayload link;
  link.Secret = *profile::Base64URLDecode(relaySrv.Config().Secret);
  auto relayAddr = *network::UDPAddr::Parse("127.0.0.1:" + std::to_string(relaySrv.Snapshot().BoundPort));
  auto client = client::Client::New(link, relayAddr, {});
  if (!client || !(*client)->Hello()) return 1;
  auto streamsOwner = std::make_unique<client::Streams>(**client);
  auto& streams = *streamsOwner;
  auto id = streams.OpenTCP("127.0.0.1", hostPort);
  if (!id) return 1;
  int accepted = accept(host, nullptr, nullptr);  // held, never read

  long before = statusKiB("VmRSS:");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::Bytes piece(kPiece, 0x5A);
  size_t sent = 0;
  bool closed = false;
  auto started = std::chrono::steady_clock::now();
  while (sent < total && !closed) {
    // A write stalls once the relay stops acknowledging, and ends when the
    // session fails or the time runs out.
    if (!streams.WriteTCP(*id, piece, *ctx)) break;
    sent += piece.size();
    bool ended = false;
    while (streams.ReadTCP(*id, 0ms, ended)) {
    }
    closed = streams.TCPCloseNotices(*id) > 0;
  }
  if (!closed) {
    bool ended = false;
    (void)streams.ReadTCP(*id, 2s, ended);
    closed = streams.TCPCloseNotices(*id) > 0;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(500ms);
  long after = statusKiB("VmRSS:");
  long peak = statusKiB("VmHWM:");
  std::printf(
      "STALLED_HOST offered_MiB=%zu sent_KiB=%zu seconds=%.2f close_notice=%s rss_before_KiB=%ld "
      "rss_peak_KiB=%ld rss_after_KiB=%ld\n",
      total >> 20, sent >> 10, secs, closed ? "yes" : "no", before, peak, after);
  for (const auto& line : relaySrv.Snapshot().Logs) {
    if (line.find("TCP 流") != std::string::npos) std::printf("log: %s\n", line.c_str());
  }
  std::fflush(stdout);
  streamsOwner.reset();
  client->reset();
  relaySrv.Stop();
  close(accepted);
  close(host);
  std::filesystem::remove_all(dir);
  return closed ? 0 : 2;
}
