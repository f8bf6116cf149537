// Seal and open of one 1,200-byte body through the protocol functions against
// raw OpenSSL EVP ChaCha20-Poly1305 encryption and decryption of the same
// bytes with reused contexts, in the same run. Heap allocations are counted
// in C++ and inside OpenSSL; the steady state must allocate nothing. Prints
// RATIO seal_open (ours / EVP) and ALLOCS lines.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/packets.h"
#include "protocol/seal.h"

namespace {

// Counted per thread, so a benchmark thread sees only its own allocations and
// not the framework's bookkeeping on other threads.
thread_local uint64_t tAllocations = 0;

void* countedMalloc(size_t n, const char*, int) {
  ++tAllocations;
  return std::malloc(n);
}
void* countedRealloc(void* p, size_t n, const char*, int) {
  ++tAllocations;
  return std::realloc(p, n);
}
void countedFree(void* p, const char*, int) { std::free(p); }

}  // namespace

// GCC cannot see that these deletes pair with the malloc-backed news above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

namespace protocol = tessaro::protocol;

constexpr size_t kBodySize = 1200;
constexpr uint64_t kSessionID = 0x1122334455667788;

std::vector<uint8_t> key() { return std::vector<uint8_t>(32, 0x5A); }
std::vector<uint8_t> body() {
  std::vector<uint8_t> b(kBodySize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

void recordAllocs(benchmark::State& state, uint64_t before) {
  uint64_t n = tAllocations - before;
  double perPacket =
      state.iterations() ? static_cast<double>(n) / static_cast<double>(state.iterations()) : 0;
  state.counters["allocs_per_packet"] = perPacket;
}

void BM_SealOpenOurs(benchmark::State& state) {
  static protocol::AEADPtr aead = *protocol::AEAD::New(key());
  auto plain = body();
  std::vector<uint8_t> packet, opened;
  packet.reserve(kBodySize + protocol::SealOverhead);
  opened.reserve(kBodySize);
  uint64_t nonce = (static_cast<uint64_t>(state.thread_index()) << 40) | 1;
  // Warm the context pool: the steady state is what counts.
  (void)protocol::SealWithAEADInto(packet, protocol::TypeMedia, kSessionID, nonce++, plain, aead.get());
  (void)protocol::OpenWithAEAD(packet, aead.get(), opened);
  // Read the count once all threads have warmed up (after the start barrier).
  uint64_t before = 0;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      before = tAllocations;
      first = false;
    }
    if (!protocol::SealWithAEADInto(packet, protocol::TypeMedia, kSessionID, nonce++, plain, aead.get())) {
      state.SkipWithError("seal failed");
      break;
    }
    auto o = protocol::OpenWithAEAD(packet, aead.get(), opened);
    if (!o) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(o->Body.data());
  }
  recordAllocs(state, before);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BM_SealOpenOursInPlace(benchmark::State& state) {
  auto aead = *protocol::AEAD::New(key());
  auto plain = body();
  std::vector<uint8_t> packet;
  packet.reserve(kBodySize + protocol::SealOverhead);
  uint64_t nonce = 1;
  (void)protocol::SealWithAEADInto(packet, protocol::TypeMedia, kSessionID, nonce++, plain, aead.get());
  (void)protocol::OpenWithAEADInPlace(packet, aead.get());
  uint64_t before = tAllocations;
  for (auto _ : state) {
    (void)protocol::SealWithAEADInto(packet, protocol::TypeMedia, kSessionID, nonce++, plain, aead.get());
    auto o = protocol::OpenWithAEADInPlace(packet, aead.get());
    if (!o) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(o->Body.data());
  }
  recordAllocs(state, before);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

// The anchor: what a hand-written sealer with one context per direction,
// kept for the whole run, costs for the same header, nonce and body.
void BM_SealOpenEVP(benchmark::State& state) {
  auto k = key();
  auto plain = body();
  std::vector<uint8_t> packet(kBodySize + protocol::SealOverhead), opened(kBodySize);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, cipher, k.data(), nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, cipher, k.data(), nullptr, nullptr);
  uint8_t iv[12] = {'T', 'S', 'R', '1'};
  uint8_t* hdr = packet.data();
  uint64_t nonce = 1;
  uint64_t before = tAllocations;
  for (auto _ : state) {
    hdr[0] = protocol::PacketVersion;
    hdr[1] = protocol::TypeMedia;
    protocol::WriteU64BE(hdr + 2, kSessionID);
    protocol::WriteU64BE(hdr + 10, nonce++);
    std::memcpy(iv + 4, hdr + 10, 8);
    int n = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(enc, nullptr, &n, hdr, 18);
    EVP_EncryptUpdate(enc, hdr + 18, &n, plain.data(), static_cast<int>(kBodySize));
    EVP_EncryptFinal_ex(enc, hdr + 18 + kBodySize, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, hdr + 18 + kBodySize);

    std::memcpy(iv + 4, hdr + 10, 8);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv, nullptr);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, hdr + 18 + kBodySize);
    EVP_DecryptUpdate(dec, nullptr, &n, hdr, 18);
    EVP_DecryptUpdate(dec, opened.data(), &n, hdr + 18, static_cast<int>(kBodySize));
    if (EVP_DecryptFinal_ex(dec, opened.data() + n, &n) != 1) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  recordAllocs(state, before);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
}

// Media frames take one more copy, into the scratch body.
void BM_SealMediaOurs(benchmark::State& state) {
  auto aead = *protocol::AEAD::New(key());
  std::vector<uint8_t> payload(kBodySize - protocol::MediaHeaderSize, 0x33), packet, scratch;
  uint64_t nonce = 1;
  uint16_t seq = 0;
  (void)protocol::SealMediaWithAEADInto(packet, scratch, kSessionID, nonce++, seq++, 0, payload, aead.get());
  uint64_t before = tAllocations;
  for (auto _ : state) {
    (void)protocol::SealMediaWithAEADInto(packet, scratch, kSessionID, nonce++, seq++, 0, payload,
                                          aead.get());
    benchmark::DoNotOptimize(packet.data());
  }
  recordAllocs(state, before);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_SealOpenOurs);
BENCHMARK(BM_SealOpenOursInPlace);
BENCHMARK(BM_SealOpenEVP);
BENCHMARK(BM_SealMediaOurs);
// One shared key used by several threads at once, as the relay's socket
// readers and downlink tasks do.
BENCHMARK(BM_SealOpenOurs)->Threads(4)->UseRealTime();

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second.value;
      auto a = r.counters.find("allocs_per_packet");
      if (a != r.counters.end()) allocs[r.benchmark_name()] = a->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate, allocs;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before OpenSSL allocates anything.
  if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) {
    std::fprintf(stderr, "could not hook OpenSSL's allocator; allocation counts cover C++ only\n");
  }
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // With --benchmark_repetitions the medians are compared, which keeps the
  // ratio steady on a busy machine.
  auto rateOf = [&](const std::string& name) {
    auto& r = reporter.rate;
    if (r.count(name + "_median")) return r[name + "_median"];
    return r.count(name) ? r[name] : 0.0;
  };
  double anchor = rateOf("BM_SealOpenEVP");
  if (anchor > 0) {
    std::printf("RATIO seal_open %.3f\n", rateOf("BM_SealOpenOurs") / anchor);
    std::printf("RATIO seal_open_in_place %.3f\n", rateOf("BM_SealOpenOursInPlace") / anchor);
  }
  for (const auto& [name, n] : reporter.allocs) {
    bool aggregate = false;
    for (const char* suffix : {"_mean", "_median", "_stddev", "_cv"}) {
      std::string_view sv(name), sf(suffix);
      aggregate = aggregate || (sv.size() > sf.size() && sv.substr(sv.size() - sf.size()) == sf);
    }
    if (!aggregate) std::printf("ALLOCS %s %.4f per packet\n", name.c_str(), n);
  }
  return 0;
}
