// The console's per-event cost: building the state document for a busy
// relay (240 log lines, 16 consoles) and writing it as JSON, against the
// bare JSON dump of the same document; then the CPU that ten open event
// streams cost on an idle loopback relay, against the same relay without
// streams. Loopback only; the stream phase is bounded in time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "profile/config_store.h"
#include "relay/diagnostics/health.h"
#include "relay/relay_server.h"
#include "webui/server.h"
#include "webui/ui_state.h"

namespace {

using namespace tessaro;
using namespace std::chrono_literals;

constexpr int kLogLines = 240;
constexpr int kHosts = 16;
constexpr int kStreams = 10;
constexpr auto kStreamWindow = 10s;

// Fixed data apart from the relay ID, so the benchmarks and the ratio run in main measure
// documents of the same shape.
relay::Snapshot busySnapshot() {
  relay::Snapshot s;
  s.IsRunning = true;
  s.Platform = "linux";
  s.BoundPort = 49295;
  s.RelayID = base::NewUUIDv4();
  s.RelayName = "客厅的 Linux 主机";
  s.SignalingStatus = "就绪（ntfy.sh）";
  s.LANIPv4 = "192.168.31.20";
  s.GlobalIPv6s = {"2408:8207:1234:5678::20", "2408:8207:1234:5678:aaaa:bbbb:cccc:dddd"};
  s.ExternalIPv4 = "203.0.113.9";
  s.UPnPIPv4Mapped = true;
  for (int i = 0; i < kHosts; ++i) {
    discovery::ConsoleInfo c;
    c.HostID = fmt::format("F8461C9A0B{:02X}", i);
    c.Name = fmt::format("PS5-客厅-{}", i);
    c.IP = fmt::format("192.168.31.{}", 100 + i);
    c.Kind = "ps5";
    c.State = i % 2 ? "ready" : "standby";
    // Every third console runs an app: 0, 3, 6, 9, 12 and 15, six of the sixteen.
    c.RunningAppName = i % 3 ? "" : "Astro Bot";
    c.RoundTripMs = 2;
    s.DiscoveredHosts.push_back(c);
  }
  s.PairingURL = "bellwyn://relay?d=" + std::string(420, 'Q');
  s.QRPairingURL = "bellwyn://relay?d=" + std::string(300, 'Q');
  s.ServicePresets = {"ps5", "moonlight"};
  s.AllowedTCPPorts = {9295, 47984, 47989, 48010};
  s.AllowedUDPPorts = {987, 9296, 9297, 9302, 47998, 47999, 48000};
  for (int i = 0; i < kLogLines; ++i) {
    // The index drives the stamp and the counters, so lines differ as real ones do: i = 125 gives
    // 12:02:05, 1875 packets and 8 resends.
    s.Logs.push_back(
        fmt::format("12:{:02d}:{:02d} 手机 iPhone-{} 已连入（IPv6 直连），转发 {} 包，NACK 补包 {} 次",
                    i / 60 % 60, i % 60, i, 1000 + i * 7, i % 13));
  }
  return s;
}

// What the console does per event once it holds the relay's snapshot.
std::string buildStateText(const relay::Snapshot& snap) {
  // Works on a copy, so the caller's snapshot stays as it was and each timed call starts from the
  // same input. The verdict goes in before the diagnostic card, which is formatted from the
  // updated snapshot.
  webui::UIState u;
  u.Snapshot = snap;
  relay::ApplyHealthVerdict(u.Snapshot, relay::EvaluateHealth(u.Snapshot, false, false));
  u.Snapshot.CompactDiagnosticText = relay::FormatCompactDiagnosticCard(u.Snapshot, false, false);
  u.AppVersion = "3.2.0";
  u.GOOS = "linux";
  return base::DumpJSON(webui::UIStateToJSON(u));
}

// The snapshot is built outside the loop, so the timing covers the copy, the health verdict, the
// card and the JSON, but not the making of test data.
void BM_BuildUIState(benchmark::State& state) {
  relay::Snapshot snap = busySnapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = buildStateText(snap);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildUIState)->Unit(benchmark::kMicrosecond);

// The document is built once before the loop, which leaves the serializer alone in the timing.
void BM_DumpPrebuiltJSON(benchmark::State& state) {
  webui::UIState u;
  u.Snapshot = busySnapshot();
  base::Json doc = webui::UIStateToJSON(u);
  for (auto _ : state) {
    std::string text = base::DumpJSON(doc);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DumpPrebuiltJSON)->Unit(benchmark::kMicrosecond);

// Takes its own copy to sort. v must not be empty; nine values give index 4, the true middle, and
// an even count gives the upper of the two middle values.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Mean microseconds per call over the batch, which spreads the cost of the two clock reads;
// iterations must be above zero.
double timeOnce(const std::function<void()>& fn, int iterations) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         iterations;
}

// User plus system time of all threads. Relay, console and the client reading the streams share
// this process, so the client's own reads are counted too.
double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU share of one core used by the process over the window, while
// `streams` event streams stay open and are read.
double streamWindowCPU(uint16_t port, const std::string& token, int streams, size_t& events) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    std::string req = "GET /api/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  events = 0;
  // The baseline is read once the connections are open and the requests sent, so connecting stays
  // out of the figure.
  double cpu0 = processCPUSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto end = t0 + kStreamWindow;
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Without streams there is nothing to poll; sleeping out the window gives an idle measurement
    // of the same length.
    if (pfds.empty()) {
      std::this_thread::sleep_for(left);
      break;
    }
    // A remainder under a millisecond is cut to 0, which would make poll spin, and a negative one
    // would make it wait without limit; the floor of 1 avoids both.
    if (::poll(pfds.data(), pfds.size(), static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    for (auto& p : pfds) {
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      // i + 5 < n keeps the six-byte compare inside what was read; a recv result of 0 or -1 skips
      // the loop.
      for (ssize_t i = 0; i + 5 < n; ++i) {
        if (std::memcmp(buf + i, "event:", 6) == 0) ++events;
      }
    }
  }
  // Divides by the time that really passed, since the last poll can run slightly over the window.
  // 0.05 CPU seconds in 10 s gives 0.005, printed as 0.5%.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = processCPUSeconds() - cpu0;
  for (int fd : fds) ::close(fd);
  return cpu / wall;
}

void runStreamCost() {
  auto dir = std::filesystem::temp_directory_path() / ("tessaro-webui-bench-" + base::NewUUIDv4());
  std::filesystem::create_directories(dir);
  {
    relay::RelayServerOptions o;
    o.Store = std::make_shared<profile::ConfigStore>((dir / "config.json").string());
    o.LogDir = dir.string();
    o.AllowLoopback = true;
    o.BindLoopbackOnly = true;
    o.DisableSideEffects = true;
    auto relay = relay::NewRelayServer(std::move(o));
    if (!relay || !(*relay)->Start(0)) {
      std::printf("stream cost: relay did not start\n");
      return;
    }
    webui::HostHooks hooks;
    hooks.getAutoStart = [] { return false; };
    auto console = webui::NewServer(**relay, hooks);
    auto url = console->StartWithOptions(network::HostPort{"127.0.0.1", 0}, false, "", false);
    if (!url) {
      std::printf("stream cost: console did not start\n");
      return;
    }
    size_t idleEvents = 0, events = 0;
    double idle = streamWindowCPU(console->BoundPort(), console->Token(), 0, idleEvents);
    double busy = streamWindowCPU(console->BoundPort(), console->Token(), kStreams, events);
    std::printf(
        "event streams: idle relay %.3f%% of one core, with %d streams %.3f%% (%zu events in %llds)\n",
        idle * 100, kStreams, busy * 100, events, static_cast<long long>(kStreamWindow.count()));
    std::printf("event streams: cost of %d streams %.3f%% of one core (budget 5%%)\n", kStreams,
                (busy - idle) * 100);
    console->Close();
    (*relay)->Stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // The ratio from one interleaved run so both sides see the same load.
  relay::Snapshot snap = busySnapshot();
  webui::UIState u;
  u.Snapshot = snap;
  base::Json doc = webui::UIStateToJSON(u);
  std::vector<double> ours, anchor;
  // Nine alternating rounds of 200 calls each: a slow drift in machine load reaches both sides,
  // and the median drops single outliers.
  for (int r = 0; r < 9; ++r) {
    ours.push_back(timeOnce([&] { benchmark::DoNotOptimize(buildStateText(snap)); }, 200));
    anchor.push_back(timeOnce([&] { benchmark::DoNotOptimize(base::DumpJSON(doc)); }, 200));
  }
  double o = medianOf(ours), a = medianOf(anchor);
  std::printf("ui state: build %.1f us, bare dump %.1f us, %zu bytes of JSON\n", o, a,
              buildStateText(snap).size());
  // Bare dump over full build, so higher is better: 50 us against 80 us gives 0.625, and 1 would
  // mean the build costs no more than the dump.
  std::printf("RATIO webui_ui_state_build %.3f\n", a / o);

  // Runs last, so the relay's threads cannot disturb the timings above.
  runStreamCost();
  benchmark::Shutdown();
  return 0;
}
