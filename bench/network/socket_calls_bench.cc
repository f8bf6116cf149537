// Cost of the socket calls the relay makes for each reliable frame it
// carries, against a copy of one frame's bytes in the same run. Built for
// both trees, so the same calls are timed on Linux and, through the Windows
// tree, under Wine, where every socket call is a round trip through the Wine
// server. The calls: a 900-byte datagram sent and read back on loopback (two
// calls), a read that finds nothing (the one call a read loop makes when it
// has emptied its socket), a poll of a socket that is ready, and a wake-up
// signalled and drained. Prints the microseconds of one call (wall clock)
// and RATIO lines (anchor time / time of one call; higher is better, 1 is
// free).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/wake_fd.h"
#include "network/socket_sys.h"
#include "network/udp.h"

namespace {

using namespace tessaro;

constexpr size_t kFrame = 900;

// The anchor: one frame's bytes copied and summed, no system call.
void BM_FrameCopyAnchor(benchmark::State& state) {
  std::vector<uint8_t> from(kFrame, 7), to(kFrame);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kFrame);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

struct loopbackPair {
  network::UDPSocket a, b;
  sockaddr_storage to{};
  socklen_t toLen = 0;
};

std::optional<loopbackPair> openPair() {
  auto a = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  auto b = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  if (!a || !b) return std::nullopt;
  loopbackPair p{std::move(*a), std::move(*b)};
  auto len = p.b.LocalAddr().ToSockaddr(AF_INET, p.to);
  if (!len) return std::nullopt;
  p.toLen = *len;
  return p;
}

// Items: socket calls (a send and a read per iteration).
void BM_DatagramSendAndRead(benchmark::State& state) {
  auto p = openPair();
  if (!p) return state.SkipWithError("no loopback sockets");
  std::vector<uint8_t> out(kFrame, 1), in(2048);
  for (auto _ : state) {
    if (network::sys::SendTo(p->a.Fd(), out.data(), out.size(), reinterpret_cast<const sockaddr*>(&p->to),
                             p->toLen) < 0)
      return state.SkipWithError("send failed");
    long n = -1;
    while (n < 0) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      n = network::sys::RecvFrom(p->b.Fd(), in.data(), in.size(), reinterpret_cast<sockaddr*>(&from),
                                 &fromLen);
      if (n < 0 && !network::sys::WouldBlock(network::sys::LastError()))
        return state.SkipWithError("read failed");
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}

void BM_EmptyRead(benchmark::State& state) {
  auto p = openPair();
  if (!p) return state.SkipWithError("no loopback sockets");
  std::vector<uint8_t> in(2048);
  for (auto _ : state) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    benchmark::DoNotOptimize(network::sys::RecvFrom(p->b.Fd(), in.data(), in.size(),
                                                    reinterpret_cast<sockaddr*>(&from), &fromLen));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_PollReady(benchmark::State& state) {
  auto p = openPair();
  if (!p) return state.SkipWithError("no loopback sockets");
  std::string error;
  for (auto _ : state) {
    base::sys::PollEntry e{p->a.Fd(), base::kPollOut, 0};
    if (base::sys::PollFds(&e, 1, 0, &error) != 1) return state.SkipWithError("socket not writable");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Items: socket calls (Windows: a send and two reads; Linux: a write and a
// read of the eventfd).
void BM_WakeSignalAndDrain(benchmark::State& state) {
  int err = 0;
  int fd = base::sys::NewWakeFd(&err);
  if (fd < 0) return state.SkipWithError("no wake descriptor");
  for (auto _ : state) {
    base::sys::SignalWakeFd(fd);
    while (!base::sys::DrainWakeFd(fd)) {
    }
  }
  base::sys::CloseWakeFd(fd);
#ifdef _WIN32
  state.SetItemsProcessed(int64_t(state.iterations()) * 3);
#else
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
#endif
}

// Wall-clock time: under Wine most of a call is spent waiting for the Wine
// server, which the thread's processor time does not show.
BENCHMARK(BM_FrameCopyAnchor)->UseRealTime();
BENCHMARK(BM_DatagramSendAndRead)->UseRealTime();
BENCHMARK(BM_EmptyRead)->UseRealTime();
BENCHMARK(BM_PollReady)->UseRealTime();
BENCHMARK(BM_WakeSignalAndDrain)->UseRealTime();

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  network::sys::StartSockets();
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto rateOf = [&](const std::string& base) {
    auto& r = reporter.rate;
    const std::string name = base + "/real_time";
    if (r.count(name + "_median")) return r[name + "_median"];
    return r.count(name) ? r[name] : 0.0;
  };
  double anchor = rateOf("BM_FrameCopyAnchor");
  const std::pair<const char*, const char*> calls[] = {{"datagram_send_read", "BM_DatagramSendAndRead"},
                                                       {"empty_read", "BM_EmptyRead"},
                                                       {"poll_ready", "BM_PollReady"},
                                                       {"wake_signal_drain", "BM_WakeSignalAndDrain"}};
  for (const auto& [label, name] : calls) {
    double rate = rateOf(name);
    if (rate <= 0) continue;
    std::printf("CALL %s %.2f us\n", label, 1e6 / rate);
    if (anchor > 0) std::printf("RATIO network_%s_call %.5f\n", label, rate / anchor);
  }
  return 0;
}
