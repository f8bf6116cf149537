// relayhost: runs one RelayServer for lab scripts and makes its state
// readable from outside: the snapshot JSON is rewritten (atomically) every
// --interval-ms into --snapshot, and the pairing link goes to --link-file
// once the relay runs. SIGINT/SIGTERM stop the relay, write a last snapshot
// and end with status 0. With --alloc-file it also counts heap allocations
// per thread (C++ operator new) and rewrites the sums per thread name into
// that file with each snapshot, for the relay path benchmark. A test peer,
// never part of the product.
//
//   relayhost --config-dir DIR --log-dir DIR --snapshot FILE --link-file FILE
//             [--port N] [--max-sessions N] [--allow-loopback] [--low-mem]
//             [--loopback] [--interval-ms N] [--alloc-file FILE]
//             [--read-spin-slots N]
//
// --read-spin-slots: console pumps that may busy-poll at once; 0 (the
// default, as in tessaro) none, below 0 what `tessaro --read-spin` allows.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>

#include "base/json.h"
#include "profile/config_store.h"
#include "relay/diagnostics/snapshot.h"
#include "relay/relay_server.h"

using namespace tessaro;

namespace {

// One counter per thread, registered on its first allocation without
// allocating; names are read from /proc when the sums are written.
constexpr int kMaxCountedThreads = 1024;
struct threadCount {
  std::atomic<uint64_t> allocs{0};
  std::atomic<pid_t> tid{0};
};
threadCount gThreadCounts[kMaxCountedThreads];
std::atomic<int> gThreadsCounted{0};
thread_local int tCountSlot = -1;

void countAllocation() {
  if (tCountSlot < 0) {
    int slot = gThreadsCounted.fetch_add(1, std::memory_order_relaxed);
    if (slot >= kMaxCountedThreads) slot = kMaxCountedThreads - 1;
    tCountSlot = slot;
    gThreadCounts[slot].tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
  }
  gThreadCounts[tCountSlot].allocs.fetch_add(1, std::memory_order_relaxed);
}

std::string allocationSums() {
  std::map<std::string, uint64_t> sums;
  int n = std::min(gThreadsCounted.load(), kMaxCountedThreads);
  for (int i = 0; i < n; ++i) {
    std::string name = "ended";
    std::ifstream comm("/proc/self/task/" + std::to_string(gThreadCounts[i].tid.load()) + "/comm");
    if (comm) std::getline(comm, name);
    sums[name] += gThreadCounts[i].allocs.load(std::memory_order_relaxed);
  }
  std::string out = "{";
  for (auto& [name, count] : sums) {
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + std::to_string(count);
  }
  return out + "}";
}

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
      "                 [--max-sessions N] [--allow-loopback] [--low-mem] [--loopback] [--interval-ms N]\n"
      "                 [--alloc-file FILE] [--read-spin-slots N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configDir, logDir, snapshotFile, linkFile, allocFile;
  int port = 0, maxSessions = 0, intervalMs = 100, readSpinSlots = 0;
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
    else if (a == "--alloc-file")
      allocFile = next();
    else if (a == "--interval-ms")
      intervalMs = std::max(10, std::atoi(next().c_str()));
    else if (a == "--read-spin-slots")
      readSpinSlots = std::atoi(next().c_str());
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
  ro.ReadSpinSlots = readSpinSlots;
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
    if (!allocFile.empty()) writeAtomically(allocFile, allocationSums());
  }
  relay.Stop();
  writeAtomically(snapshotFile, base::DumpJSON(relay::SnapshotToJSON(relay.Snapshot())));
  std::printf("relay stopped\n");
  return 0;
}

void* operator new(std::size_t n) {
  countAllocation();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  countAllocation();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
