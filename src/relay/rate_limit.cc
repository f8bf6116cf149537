#include "relay/rate_limit.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "base/encoding.h"

namespace tessaro::relay {

namespace {

constexpr auto kSweepInterval = std::chrono::seconds(1);

}  // namespace

uint64_t mixHash(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t randomHashSeed() {
  uint64_t s = 0;
  base::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&s), sizeof s));
  return s;
}

// With 20 tokens a second and a burst of 40, an empty bucket holds 10 after 0.5 s and is capped at
// 40 after 2 s.
double TokenBucket::Available(const RateLimit& limit, base::MonoTime now) const {
  if (!used_) return limit.burst;
  double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
  return std::min(limit.burst, tokens_ + elapsed * limit.perSecond);
}

void TokenBucket::Spend(const RateLimit& limit, base::MonoTime now) {
  tokens_ = Available(limit, now) - 1;
  // last_ never moves back; an older `now` would otherwise let the same stretch of time be
  // credited twice.
  if (!used_ || now > last_) last_ = now;
  used_ = true;
}

bool TokenBucket::Take(const RateLimit& limit, base::MonoTime now) {
  if (Available(limit, now) < 1) return false;
  Spend(limit, now);
  return true;
}

size_t SourceRateLimiter::keyHash::operator()(const SourceKey& k) const {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, k.addr.data(), 8);
  std::memcpy(&b, k.addr.data() + 8, 8);
  uint64_t h = mixHash(seed ^ a);
  h = mixHash(h ^ b);
  return static_cast<size_t>(mixHash(h ^ (uint64_t{k.family} << 16 | k.port)));
}

SourceRateLimiter::SourceRateLimiter(RateLimit perSource, RateLimit total, size_t maxSources)
    : perSource_(perSource),
      total_(total),
      maxSources_(maxSources),
      // A seed of its own keeps chosen sources from piling into one chain.
      buckets_(0, keyHash{randomHashSeed()}) {
  buckets_.reserve(maxSources_);
}

void SourceRateLimiter::sweepLocked(base::MonoTime now) {
  if (swept_ && now - lastSweep_ < kSweepInterval) return;
  swept_ = true;
  lastSweep_ = now;
  // A full bucket answers like a fresh one, so erasing it changes no decision.
  std::erase_if(buckets_, [&](const auto& entry) {
    return entry.second.Available(perSource_, now) >= perSource_.burst;
  });
}

bool SourceRateLimiter::Allow(const SourceKey& source, base::MonoTime now) {
  std::lock_guard<std::mutex> lock(mu_);
  sweepLocked(now);
  TokenBucket* bucket = nullptr;
  if (auto it = buckets_.find(source); it != buckets_.end()) {
    bucket = &it->second;
  } else if (buckets_.size() < maxSources_) {
    // Inserts a full bucket; if the total then refuses, it stays full and a later sweep removes
    // it.
    bucket = &buckets_[source];
  } else {
    bucket = &overflow_;
  }
  // Both are checked before either is spent, so a refusal by the total costs the source no token.
  if (bucket->Available(perSource_, now) < 1 || totalBucket_.Available(total_, now) < 1) return false;
  bucket->Spend(perSource_, now);
  totalBucket_.Spend(total_, now);
  return true;
}

size_t SourceRateLimiter::TrackedSources() {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

}  // namespace tessaro::relay
