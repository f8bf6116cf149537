// The limits on unauthenticated answers, driven with made-up times: a bucket
// per source and one in total, bounded memory with its sweep, and the
// relay's own limits checked against what real phones do.
#include "relay/rate_limit.h"

#include <gtest/gtest.h>

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;

const base::MonoTime limitEpoch = base::MonoTime{} + 1000s;

SourceKey limitedSource(uint32_t host, uint16_t port = 0) {
  SourceKey k;
  k.family = 2;
  k.addr[0] = static_cast<uint8_t>(host >> 24);
  k.addr[1] = static_cast<uint8_t>(host >> 16);
  k.addr[2] = static_cast<uint8_t>(host >> 8);
  k.addr[3] = static_cast<uint8_t>(host);
  k.port = port;
  return k;
}

// How many of `count` datagrams from one source, spread evenly over
// `span`, are allowed.
int allowedOf(SourceRateLimiter& l, const SourceKey& k, int count, base::Duration span,
              base::MonoTime start = limitEpoch) {
  int n = 0;
  for (int i = 0; i < count; ++i) n += l.Allow(k, start + span * i / count) ? 1 : 0;
  return n;
}

TEST(TokenBucketTest, StartsFullRefillsAtItsRateAndNeverBeyondItsBurst) {
  RateLimit limit{2, 3};
  TokenBucket b;
  EXPECT_TRUE(b.Take(limit, limitEpoch));
  EXPECT_TRUE(b.Take(limit, limitEpoch));
  EXPECT_TRUE(b.Take(limit, limitEpoch));
  EXPECT_FALSE(b.Take(limit, limitEpoch));
  EXPECT_FALSE(b.Take(limit, limitEpoch + 400ms));
  EXPECT_TRUE(b.Take(limit, limitEpoch + 500ms));
  // A long pause fills the bucket to its burst, no further.
  EXPECT_DOUBLE_EQ(b.Available(limit, limitEpoch + 1h), 3);
  // A clock read that lags the last use counts as no time passed.
  EXPECT_FALSE(b.Take(limit, limitEpoch));
}

TEST(SourceRateLimiterTest, EachSourceHasItsBurstThenItsRate) {
  SourceRateLimiter l({10, 20}, {1000, 1000}, 16);
  struct Case {
    const char* what;
    int count;
    base::Duration span;
    int allowedMin, allowedMax;
  } cases[] = {
      {"a burst at once", 100, 0ms, 20, 20},
      // 20 at once, then 10 per second for 5 s.
      {"a steady flood", 1000, 5s, 69, 71},
      {"below the rate", 40, 4s, 40, 40},
  };
  uint32_t host = 1;
  for (const auto& c : cases) {
    int n = allowedOf(l, limitedSource(host++), c.count, c.span);
    EXPECT_GE(n, c.allowedMin) << c.what;
    EXPECT_LE(n, c.allowedMax) << c.what;
  }
}

TEST(SourceRateLimiterTest, TheTotalBoundsManySourcesAndADeniedDatagramCostsItsSourceNothing) {
  SourceRateLimiter l({10, 20}, {100, 50}, 1024);
  int allowed = 0;
  for (uint32_t host = 1; host <= 500; ++host) allowed += l.Allow(limitedSource(host), limitEpoch) ? 1 : 0;
  EXPECT_EQ(allowed, 50);
  // Source 500 was refused by the total alone: its own bucket is untouched.
  EXPECT_EQ(allowedOf(l, limitedSource(500), 20, 0ms, limitEpoch + 10s), 20);
}

TEST(SourceRateLimiterTest, MemoryStaysBoundedAndIdleSourcesAreSwept) {
  SourceRateLimiter l({10, 20}, {1e9, 1e9}, 64);
  for (uint32_t host = 1; host <= 300000; ++host)
    l.Allow(limitedSource(host, static_cast<uint16_t>(host)), limitEpoch);
  EXPECT_EQ(l.TrackedSources(), 64u);
  // Sources beyond the bound share one bucket with the per-source limit.
  EXPECT_FALSE(l.Allow(limitedSource(999999), limitEpoch));
  // Once their buckets have filled up again the sources are forgotten.
  l.Allow(limitedSource(1), limitEpoch + 3s);
  EXPECT_EQ(l.TrackedSources(), 1u);
}

TEST(SourceRateLimiterTest, KeysWithPortsAreSourcesOfTheirOwn) {
  SourceRateLimiter l({0.5, 1}, {1e9, 1e9}, 16);
  EXPECT_TRUE(l.Allow(limitedSource(7, 1000), limitEpoch));
  EXPECT_TRUE(l.Allow(limitedSource(7, 1001), limitEpoch));
  EXPECT_FALSE(l.Allow(limitedSource(7, 1000), limitEpoch + 1900ms));
  EXPECT_TRUE(l.Allow(limitedSource(7, 1000), limitEpoch + 2s));
}

// Five phones behind one address, each probing every 2 s for a minute: every
// probe gets its log line.
TEST(HandshakeLimitsTest, PhonesBehindOneAddressAreNeverLimited) {
  HandshakeLimits h;
  const SourceKey nat = limitedSource(0x0A000001);
  int logs = 0;
  for (int ms = 0; ms < 60000; ms += 10) {
    base::MonoTime now = limitEpoch + std::chrono::milliseconds(ms);
    for (int phone = 0; phone < 5; ++phone) {
      SourceKey source = nat;
      source.port = static_cast<uint16_t>(40000 + phone);
      if ((ms + phone * 10) % 2000 == 0) logs += h.probeLogs.Allow(source, now) ? 0 : 1;
    }
  }
  EXPECT_EQ(logs, 0);
}

}  // namespace
}  // namespace tessaro::relay
