// Cost of one interface query against the bare system enumeration it is
// built on, in the same run. A query is one getifaddrs plus one netlink
// address dump (for the IPv6 states); the full LAN query adds the two
// outbound probes (socket, connect, getsockname; nothing is sent). Prints
// RATIO lines (anchor time / our time; higher is better, 1 is free).
#include <benchmark/benchmark.h>
#include <ifaddrs.h>

#include <cstdio>
#include <map>
#include <string>

#include "network/interfaces.h"
#include "network/netlink.h"

namespace {

using namespace tessaro;

void BM_GetifaddrsAnchor(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) freeifaddrs(list);
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_NetlinkDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(network::dumpIPv6AddressFlags());
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_InterfaceSnapshots(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(network::collectInterfaceSnapshots());
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Probes only consult the routing table; on a host without routes they fail
// fast, which is also what the relay sees there.
void BM_ActiveLANQuery(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(network::ActiveLANIPv4());
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_GetifaddrsAnchor);
BENCHMARK(BM_NetlinkDump);
BENCHMARK(BM_InterfaceSnapshots);
BENCHMARK(BM_ActiveLANQuery);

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
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto rateOf = [&](const std::string& name) {
    auto& r = reporter.rate;
    if (r.count(name + "_median")) return r[name + "_median"];
    return r.count(name) ? r[name] : 0.0;
  };
  double anchor = rateOf("BM_GetifaddrsAnchor");
  if (anchor > 0) {
    std::printf("RATIO network_interface_snapshots %.3f\n", rateOf("BM_InterfaceSnapshots") / anchor);
    std::printf("RATIO network_active_lan_query %.3f\n", rateOf("BM_ActiveLANQuery") / anchor);
  }
  return 0;
}
