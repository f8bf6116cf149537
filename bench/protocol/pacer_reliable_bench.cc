// Per-item cost of the downlink pacer and of the reliable channel, with a
// count of heap allocations per item, each beside an anchor doing the least
// work the same traffic needs, measured in the same run:
//   pacer:    1,000,000 mixed packets through Enqueue + DequeueDueInto with
//             pacing on, versus a std::deque FIFO of the same packets.
//   reliable: 1,000,000 messages through Enqueue, the peer's Receive and
//             ProcessAck of its acknowledgement, versus framing each payload
//             into a buffer and copying it out into a delivered message.
// Prints NS_PER_ITEM, ALLOCS_PER_ITEM and RATIO lines (anchor ns / ours ns,
// higher is better).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>

#include "protocol/pacer.h"
#include "protocol/reliable.h"

namespace {

std::atomic<uint64_t> gAllocs{0};

}  // namespace

// Kept out of line: inlined into a call site, GCC pairs the malloc inside
// operator new with the free inside operator delete and warns of a mismatch.
[[gnu::noinline]] void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace tessaro;
using protocol::DownlinkClass;
using protocol::QueuedPacket;

constexpr size_t kItems = 1000000;
constexpr size_t kBurst = 16;

// A downlink mix: mostly video, some audio, control and parity.
struct MixEntry {
  DownlinkClass kind;
  size_t size;
};
constexpr MixEntry kMix[kBurst] = {
    {protocol::DownlinkVideo, 1200},      {protocol::DownlinkVideo, 1200},   {protocol::DownlinkAudio, 220},
    {protocol::DownlinkVideo, 1200},      {protocol::DownlinkVideo, 1100},   {protocol::DownlinkParity, 1200},
    {protocol::DownlinkVideo, 1200},      {protocol::DownlinkControl, 60},   {protocol::DownlinkVideo, 1200},
    {protocol::DownlinkAudio, 220},       {protocol::DownlinkVideo, 900},    {protocol::DownlinkParity, 1200},
    {protocol::DownlinkVideo, 1200},      {protocol::DownlinkAudioAux, 240}, {protocol::DownlinkVideo, 1200},
    {protocol::DownlinkRetransmit, 1200},
};

// Payload buffers go round in a pool, as exact-size reads would, so the count
// shows what the pacer itself allocates.
class PayloadPool {
 public:
  base::Bytes Get(size_t n) {
    base::Bytes b;
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
    b.resize(n);
    return b;
  }
  void Put(base::Bytes&& b) { free_.push_back(std::move(b)); }
  void Reserve(size_t n) {
    free_.reserve(n);
    for (size_t i = 0; i < n; ++i) free_.emplace_back().reserve(1400);
  }

 private:
  std::vector<base::Bytes> free_;
};

void reportPerItem(benchmark::State& state, uint64_t allocs) {
  double items = static_cast<double>(state.iterations()) * kItems;
  state.counters["items"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
  state.counters["allocs_per_item"] = static_cast<double>(allocs) / items;
}

void BM_PacerMixed(benchmark::State& state) {
  protocol::DownlinkPacer pacer(true);
  PayloadPool pool;
  pool.Reserve(4096);
  std::vector<QueuedPacket> out;
  out.reserve(128);
  base::MonoTime now{};
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = gAllocs.load(std::memory_order_relaxed);
    for (size_t sent = 0; sent < kItems; sent += kBurst) {
      for (const MixEntry& m : kMix) {
        QueuedPacket p;
        p.Kind = m.kind;
        p.Payload = pool.Get(m.size);
        p.EnqueuedAt = now;
        pacer.Enqueue(std::move(p), now);
      }
      // One downlink pass per millisecond: the input is about 130 Mbit/s.
      now += std::chrono::milliseconds(1);
      do {
        out.clear();
        pacer.DequeueDueInto(out, now, 128);
        for (QueuedPacket& p : out) pool.Put(std::move(p.Payload));
      } while (!out.empty());
    }
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  benchmark::DoNotOptimize(pacer.PacedCount());
  reportPerItem(state, allocs);
}

void BM_PacerAnchorDeque(benchmark::State& state) {
  std::deque<QueuedPacket> fifo;
  PayloadPool pool;
  pool.Reserve(4096);
  base::MonoTime now{};
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = gAllocs.load(std::memory_order_relaxed);
    for (size_t sent = 0; sent < kItems; sent += kBurst) {
      for (const MixEntry& m : kMix) {
        QueuedPacket p;
        p.Kind = m.kind;
        p.Payload = pool.Get(m.size);
        p.EnqueuedAt = now;
        fifo.push_back(std::move(p));
      }
      now += std::chrono::milliseconds(1);
      while (!fifo.empty()) {
        pool.Put(std::move(fifo.front().Payload));
        fifo.pop_front();
      }
    }
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  reportPerItem(state, allocs);
}

// A control and TCP stream mix; every message fits one frame.
constexpr size_t kMessageSizes[8] = {896, 896, 896, 120, 40, 896, 600, 896};

void BM_ReliableEnqueueReceiveAck(benchmark::State& state) {
  protocol::ReliableChannel sender, receiver;
  protocol::WireFrames frames, due;
  protocol::ReliableReceiveResult rx;
  base::Bytes payload(900, 0x42);
  base::MonoTime now{};
  uint64_t allocs = 0;
  size_t delivered = 0;
  for (auto _ : state) {
    uint64_t before = gAllocs.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kItems; ++i) {
      frames.clear();
      sender.EnqueueInto(1, 3, base::ByteView(payload).first(kMessageSizes[i % 8]), now, frames);
      receiver.ReceiveInto(frames[0], rx);
      delivered += rx.Messages.size();
      sender.ProcessAck(rx.Ack);
      if (i % 64 == 0) {
        // The 15 ms tick finds nothing due.
        due.clear();
        benchmark::DoNotOptimize(sender.DueRetransmitsInto(now, due));
        sender.AckNotify().TryTake();
      }
    }
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  if (delivered != static_cast<size_t>(state.iterations()) * kItems || sender.HasUnacked()) {
    state.SkipWithError("messages lost");
  }
  reportPerItem(state, allocs);
}

void BM_ReliableAnchorCopy(benchmark::State& state) {
  base::Bytes payload(900, 0x42), frame(911);
  std::vector<base::Bytes> messages;
  messages.reserve(1);
  uint8_t ack[8] = {};
  uint64_t allocs = 0;
  uint32_t seq = 0;
  for (auto _ : state) {
    uint64_t before = gAllocs.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kItems; ++i) {
      size_t n = kMessageSizes[i % 8];
      protocol::WriteU32BE(frame.data(), seq);
      std::memcpy(frame.data() + protocol::kReliableFrameHeaderSize, payload.data(), n);
      messages.clear();
      messages.emplace_back(
          frame.begin() + protocol::kReliableFrameHeaderSize,
          frame.begin() + protocol::kReliableFrameHeaderSize + static_cast<std::ptrdiff_t>(n));
      protocol::WriteU32BE(ack, ++seq);
      benchmark::DoNotOptimize(messages.data());
      benchmark::DoNotOptimize(ack);
    }
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  reportPerItem(state, allocs);
}

BENCHMARK(BM_PacerMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacerAnchorDeque)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReliableEnqueueReceiveAck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReliableAnchorCopy)->Unit(benchmark::kMillisecond);

// Collects per-item figures by benchmark name while printing a plain table,
// so the summary lines below start at the beginning of a line.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      auto items = r.counters.find("items");
      auto allocs = r.counters.find("allocs_per_item");
      if (items != r.counters.end() && items->second.value > 0)
        nsPerItem[r.benchmark_name()] = 1e9 / items->second.value;
      if (allocs != r.counters.end()) allocsPerItem[r.benchmark_name()] = allocs->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nsPerItem, allocsPerItem;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& [name, ns] : reporter.nsPerItem) {
    std::printf("NS_PER_ITEM %s %.1f\n", name.c_str(), ns);
    std::printf("ALLOCS_PER_ITEM %s %.4f\n", name.c_str(), reporter.allocsPerItem[name]);
  }
  auto ratio = [&](const char* label, const char* ours, const char* anchor) {
    auto& ns = reporter.nsPerItem;
    if (ns.count(ours) && ns.count(anchor)) std::printf("RATIO %s %.3f\n", label, ns[anchor] / ns[ours]);
  };
  ratio("pacer_mixed", "BM_PacerMixed", "BM_PacerAnchorDeque");
  ratio("reliable_channel", "BM_ReliableEnqueueReceiveAck", "BM_ReliableAnchorCopy");
  return 0;
}
