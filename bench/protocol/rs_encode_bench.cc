// Reed-Solomon parity of one k = 8, m = 2 block of 1,200-byte shards: our
// Cauchy encoder (the vector kernel this processor selects, and the table
// kernel) against ISA-L's ec_encode_data with the same coefficients, in the
// same run. Prints GB/s of source data and RATIO lines (ours / ISA-L).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "protocol/fec_rs.h"
#include "protocol/gf256.h"

namespace {

using tessaro::protocol::GFKernel;

constexpr int kSources = 8;
constexpr int kParity = 2;
constexpr size_t kShardSize = 1200;

struct Block {
  std::vector<std::vector<uint8_t>> data, parity;
  std::vector<uint8_t*> in, out;

  Block()
      : data(kSources, std::vector<uint8_t>(kShardSize)), parity(kParity, std::vector<uint8_t>(kShardSize)) {
    std::mt19937 rng(42);
    for (auto& d : data) {
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      in.push_back(d.data());
    }
    for (auto& p : parity) out.push_back(p.data());
  }
};

struct ISALTables {
  std::vector<uint8_t> gftbls = std::vector<uint8_t>(32 * kSources * kParity);
  ISALTables() {
    std::vector<uint8_t> coef(tessaro::protocol::cauchyMatrix(kSources, kParity),
                              tessaro::protocol::cauchyMatrix(kSources, kParity) + kSources * kParity);
    ec_init_tables(kSources, kParity, coef.data(), gftbls.data());
  }
};

void ours(benchmark::State& state, GFKernel kernel) {
  Block b;
  for (auto _ : state) {
    tessaro::protocol::cauchyEncodeInto(b.in.data(), kSources, kShardSize, kParity, b.out.data(), kernel);
    benchmark::DoNotOptimize(b.parity[0].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSources * kShardSize);
  state.SetLabel(tessaro::protocol::gfKernelName(kernel == GFKernel::kBest ? tessaro::protocol::gfBestKernel()
                                                                           : kernel));
}

void BM_RSEncodeOurs(benchmark::State& state) { ours(state, GFKernel::kBest); }
void BM_RSEncodeOursTable(benchmark::State& state) { ours(state, GFKernel::kTable); }
// The vector kernels one by one (each where the processor has it).
void BM_RSEncodeOursAVX2(benchmark::State& state) { ours(state, GFKernel::kAVX2); }
void BM_RSEncodeOursAVX512(benchmark::State& state) { ours(state, GFKernel::kAVX512); }
void BM_RSEncodeOursGFNI(benchmark::State& state) { ours(state, GFKernel::kGFNI); }
void BM_RSEncodeOursGFNIAVX2(benchmark::State& state) { ours(state, GFKernel::kGFNIAVX2); }
void BM_RSEncodeOursSSSE3(benchmark::State& state) { ours(state, GFKernel::kSSSE3); }

using ISALEncode = void (*)(int, int, int, unsigned char*, unsigned char**, unsigned char**);

void isal(benchmark::State& state, ISALEncode encode) {
  Block b;
  ISALTables t;
  for (auto _ : state) {
    encode(static_cast<int>(kShardSize), kSources, kParity, t.gftbls.data(), b.in.data(), b.out.data());
    benchmark::DoNotOptimize(b.parity[0].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSources * kShardSize);
}

// ISA-L's own choice, and its AVX2 and SSE forms: what it runs on processors
// that stop at those features, so each of our kernels has the anchor of its
// processor kind in the same run.
void BM_RSEncodeISAL(benchmark::State& state) { isal(state, ec_encode_data); }
void BM_RSEncodeISALAVX2(benchmark::State& state) { isal(state, ec_encode_data_avx2); }
void BM_RSEncodeISALSSE(benchmark::State& state) { isal(state, ec_encode_data_sse); }

// The whole relay-side path for the same block: eight 1,198-byte packets
// through RSFECEncoder (length prefixes, copies, two frames out).
void BM_RSFECEncoderBlock(benchmark::State& state) {
  tessaro::protocol::RSFECEncoder enc;
  enc.Configure(kSources, kParity, 0, 0, false);
  std::vector<uint8_t> payload(kShardSize - 2, 0x5A);
  uint16_t seq = 0;
  for (auto _ : state) {
    for (int j = 0; j < kSources; ++j) {
      auto frames = enc.Ingest(seq++, payload);
      benchmark::DoNotOptimize(frames);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSources * kShardSize);
}

// A chain of dependent additions runs at one per cycle, so its rate is the
// clock this core really had during the run (shared machines throttle a lot);
// it turns the GB/s figures into cycles per byte.
void BM_EffectiveClock(benchmark::State& state) {
  constexpr int kChain = 100000;
  for (auto _ : state) {
    uint64_t x = 0;
    for (int i = 0; i < kChain; ++i) asm volatile("add $1, %0" : "+r"(x));
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChain);
}

BENCHMARK(BM_EffectiveClock);
BENCHMARK(BM_RSEncodeOurs);
BENCHMARK(BM_RSEncodeOursTable);
BENCHMARK(BM_RSEncodeISAL);
BENCHMARK(BM_RSFECEncoderBlock);

// Collects every repetition's rate by benchmark name while printing as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      for (const char* counter : {"bytes_per_second", "items_per_second"}) {
        auto it = r.counters.find(counter);
        if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) {
    std::vector<double> v = rates[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> rates;
};

// Same coefficients must mean the same parity, or the ratio compares different work.
bool sameParityAsISAL() {
  Block ourBlock, isalBlock;
  ISALTables t;
  tessaro::protocol::cauchyEncodeInto(ourBlock.in.data(), kSources, kShardSize, kParity, ourBlock.out.data());
  ec_encode_data(static_cast<int>(kShardSize), kSources, kParity, t.gftbls.data(), isalBlock.in.data(),
                 isalBlock.out.data());
  return ourBlock.parity == isalBlock.parity;
}

}  // namespace

int main(int argc, char** argv) {
  if (!sameParityAsISAL()) {
    std::fprintf(stderr, "parity differs from ISA-L with the same coefficients\n");
    return 1;
  }
  // Repetitions interleaved at random let both sides of each ratio share the
  // machine's ups and downs; medians drop the outliers.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=15", interleave = "--benchmark_enable_random_interleaving=true",
              minTime = "--benchmark_min_time=0.1";
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::strstr(argv[i], "--benchmark_repetitions") != nullptr;
  if (!given) {
    for (std::string* a : {&reps, &interleave, &minTime}) args.push_back(a->data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (tessaro::protocol::gfKernelAvailable(GFKernel::kSSSE3)) {
    benchmark::RegisterBenchmark("BM_RSEncodeOursSSSE3", BM_RSEncodeOursSSSE3);
    benchmark::RegisterBenchmark("BM_RSEncodeISALSSE", BM_RSEncodeISALSSE);
  }
  if (tessaro::protocol::gfKernelAvailable(GFKernel::kAVX2)) {
    benchmark::RegisterBenchmark("BM_RSEncodeOursAVX2", BM_RSEncodeOursAVX2);
    benchmark::RegisterBenchmark("BM_RSEncodeISALAVX2", BM_RSEncodeISALAVX2);
  }
  if (tessaro::protocol::gfKernelAvailable(GFKernel::kGFNIAVX2))
    benchmark::RegisterBenchmark("BM_RSEncodeOursGFNIAVX2", BM_RSEncodeOursGFNIAVX2);
  if (tessaro::protocol::gfKernelAvailable(GFKernel::kAVX512))
    benchmark::RegisterBenchmark("BM_RSEncodeOursAVX512", BM_RSEncodeOursAVX512);
  if (tessaro::protocol::gfKernelAvailable(GFKernel::kGFNI))
    benchmark::RegisterBenchmark("BM_RSEncodeOursGFNI", BM_RSEncodeOursGFNI);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double clock = reporter.median("BM_EffectiveClock");
  for (const char* name :
       {"BM_RSEncodeOurs", "BM_RSEncodeOursTable", "BM_RSEncodeOursSSSE3", "BM_RSEncodeOursAVX2",
        "BM_RSEncodeOursGFNIAVX2", "BM_RSEncodeOursAVX512", "BM_RSEncodeOursGFNI", "BM_RSEncodeISAL",
        "BM_RSEncodeISALAVX2", "BM_RSEncodeISALSSE", "BM_RSFECEncoderBlock"}) {
    double rate = reporter.median(name);
    if (rate <= 0) continue;
    std::printf("GBPS %s %.2f", name, rate / 1e9);
    if (clock > 0) std::printf(" (%.2f cycles/byte at an effective %.2f GHz)", clock / rate, clock / 1e9);
    std::printf("\n");
  }
  double isal = reporter.median("BM_RSEncodeISAL");
  if (isal > 0) {
    std::printf("RATIO rs_encode %.3f\n", reporter.median("BM_RSEncodeOurs") / isal);
    std::printf("RATIO rs_encode_table %.3f\n", reporter.median("BM_RSEncodeOursTable") / isal);
    for (const char* k : {"AVX2", "AVX512", "GFNI"}) {
      double r = reporter.median(std::string("BM_RSEncodeOurs") + k);
      if (r > 0) std::printf("RATIO rs_encode_%s %.3f\n", k, r / isal);
    }
  }
  // Per processor kind: the kernel we choose there against what ISA-L runs
  // there (this ISA-L has no GFNI form on 32-byte vectors, so its AVX2 form).
  struct Kind {
    const char* name;
    const char* ours;
    const char* anchor;
  };
  for (const Kind& k : {Kind{"ssse3_only", "BM_RSEncodeOursSSSE3", "BM_RSEncodeISALSSE"},
                        Kind{"avx2_no_avx512", "BM_RSEncodeOursAVX2", "BM_RSEncodeISALAVX2"},
                        Kind{"gfni_avx2_no_avx512", "BM_RSEncodeOursGFNIAVX2", "BM_RSEncodeISALAVX2"}}) {
    double o = reporter.median(k.ours), a = reporter.median(k.anchor);
    if (o > 0 && a > 0) std::printf("RATIO rs_encode_kind_%s %.3f\n", k.name, o / a);
  }
  return 0;
}
