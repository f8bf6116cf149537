// Rate limits on what unauthenticated datagrams earn from the relay: pongs,
// hello-acks and log lines. A packet sealed with the pairing secret proves
// nothing about its sender (whoever once saw one can send it again, from any
// source address), so its answers are limited per source and in total, and
// the memory kept per source is bounded and swept.
//
// Pure code: callers pass `now`. A SourceRateLimiter has its own mutex, so
// every call is thread-safe; it takes no other lock, so callers may hold
// theirs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"

namespace tessaro::relay {

struct RateLimit {
  double perSecond = 0;  // sustained rate
  double burst = 1;      // bucket size; a fresh bucket holds this many
};

// A 64-bit mixer for hash tables keyed by what outsiders choose, and a
// random seed to start it from, so chosen keys do not pile into one chain.
uint64_t mixHash(uint64_t x);
uint64_t randomHashSeed();

// One token bucket; starts full.
class TokenBucket {
 public:
  // The tokens there are at `now` (a time before the last use counts as no
  // time passed).
  double Available(const RateLimit& limit, base::MonoTime now) const;
  // Takes one token; false (and nothing taken) when less than one is there.
  bool Take(const RateLimit& limit, base::MonoTime now);
  // Spends one token the caller has checked with Available.
  void Spend(const RateLimit& limit, base::MonoTime now);

 private:
  bool used_ = false;
  double tokens_ = 0;
  base::MonoTime last_{};
};

// Who a datagram came from, as far as a limit cares: the address family, the
// address bytes (IPv4 in the first four) and the port, or 0 for limits kept
// per address.
struct SourceKey {
  uint8_t family = 0;
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;

  bool operator==(const SourceKey& o) const = default;
};

// A bucket per source and one for all sources together; a datagram is
// allowed when both hold a token, and then takes one from each. At most
// `maxSources` buckets are kept: buckets that have filled up again (and so
// equal fresh ones) are dropped at least once a second, and sources beyond
// the bound share one overflow bucket with the per-source limit.
class SourceRateLimiter {
 public:
  SourceRateLimiter(RateLimit perSource, RateLimit total, size_t maxSources);

  bool Allow(const SourceKey& source, base::MonoTime now);
  // Buckets kept for single sources (not counting the overflow bucket).
  size_t TrackedSources();

 private:
  struct keyHash {
    uint64_t seed;
    size_t operator()(const SourceKey& k) const;
  };
  void sweepLocked(base::MonoTime now);

  const RateLimit perSource_;
  const RateLimit total_;
  const size_t maxSources_;
  std::mutex mu_;
  std::unordered_map<SourceKey, TokenBucket, keyHash> buckets_;
  TokenBucket totalBucket_;
  TokenBucket overflow_;
  bool swept_ = false;
  base::MonoTime lastSweep_{};
};

// The relay's limits for unauthenticated datagrams. Answers to fresh
// handshakes are limited per source address (several phones behind one NAT share it), log lines per
// address and port. A phone probes and says hello a few times while it
// connects; the per-address rates leave room for five phones behind one
// address probing every 100 ms, the totals for every session the relay can
// hold connecting at once. A flood of fresh handshakes gets the totals
// and no more, whatever its size, and its log lines cannot push the relay's
// real events out of the 240-line log ring within a minute.
inline constexpr RateLimit kPongsPerAddress{50, 100};
inline constexpr RateLimit kPongsTotal{250, 500};
inline constexpr RateLimit kHelloAcksPerAddress{20, 40};
inline constexpr RateLimit kHelloAcksTotal{100, 200};
// One probe line per source address and port every 2 s.
inline constexpr RateLimit kProbeLogsPerSource{0.5, 1};
inline constexpr RateLimit kProbeLogsTotal{3, 30};
inline constexpr size_t kMaxLimitedSources = 1024;

// The answers themselves are spent through HandshakeBudget, which keeps
// copies of captured packets off these limits.
struct HandshakeLimits {
  SourceRateLimiter probeLogs{kProbeLogsPerSource, kProbeLogsTotal, kMaxLimitedSources};
};

}  // namespace tessaro::relay
