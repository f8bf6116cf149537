// What the relay may answer to probes and hellos. Both are sealed with the
// pairing secret alone, so a captured one can be sent again, any number of
// times and from any source address; only a holder of the secret can seal a
// new one. The budget therefore tells the two apart (SeenHandshakes) and
// spends on them from separate purses:
//   - a copy of a datagram already seen shares that datagram's nonce's few
//     copy answers with every other copy, wherever they come from, and
//     takes nothing from anyone else;
//   - a fresh probe or hello, and a phone's own new sealing of one it sent
//     before (its resend after a lost answer, or a hello repeated as a
//     keep-alive) within its nonce's resend rate, draws on the handshake
//     rate limits per source address and in total, which copies never
//     touch.
// A flood of one captured packet, however large and from however many
// sources, earns a few answers in all; a phone connecting meanwhile finds
// its budget whole.
//
// Callers pass only opened packets (a datagram that fails to open with the
// pairing secret never reaches the budget) and `now`. Every call is
// thread-safe: the table has a mutex of its own, the limits theirs; neither
// takes another lock, so callers may hold theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/clock.h"
#include "relay/dataplane/seen_handshakes.h"
#include "relay/rate_limit.h"

namespace tessaro::relay {

// Nonces remembered: far more than the probes and hellos of every phone the
// relay can hold (each sends a few a minute), few enough to cost well under
// a megabyte.
inline constexpr size_t kSeenHandshakeNonces = 8192;

struct handshakeVerdict {
  bool answer = false;
  handshakeSighting sighting = handshakeSighting::fresh;
};

class HandshakeBudget {
 public:
  HandshakeBudget(size_t seenCapacity = kSeenHandshakeNonces, RateLimit pongsPerAddress = kPongsPerAddress,
                  RateLimit pongsTotal = kPongsTotal, RateLimit helloAcksPerAddress = kHelloAcksPerAddress,
                  RateLimit helloAcksTotal = kHelloAcksTotal);

  // A probe with its probe nonce and header nonce counter, from `source`
  // (kept per address: the port is ignored).
  handshakeVerdict Probe(std::span<const uint8_t> probeNonce, uint64_t counter, const SourceKey& source,
                         base::MonoTime now);
  // A hello with its client nonce and header nonce counter.
  handshakeVerdict Hello(std::span<const uint8_t> clientNonce, uint64_t counter, const SourceKey& source,
                         base::MonoTime now);

 private:
  handshakeVerdict decide(uint8_t kind, std::span<const uint8_t> nonce, uint64_t counter, SourceKey source,
                          base::MonoTime now, SourceRateLimiter& fresh);

  std::mutex mu_;
  SeenHandshakes seen_;
  SourceRateLimiter pongs_;
  SourceRateLimiter helloAcks_;
};

}  // namespace tessaro::relay
