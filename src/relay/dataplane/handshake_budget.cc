#include "relay/dataplane/handshake_budget.h"

#include "protocol/packets.h"

namespace tessaro::relay {

HandshakeBudget::HandshakeBudget(size_t seenCapacity, RateLimit pongsPerAddress, RateLimit pongsTotal,
                                 RateLimit helloAcksPerAddress, RateLimit helloAcksTotal)
    : seen_(seenCapacity),
      pongs_(pongsPerAddress, pongsTotal, kMaxLimitedSources),
      helloAcks_(helloAcksPerAddress, helloAcksTotal, kMaxLimitedSources) {}

handshakeVerdict HandshakeBudget::decide(uint8_t kind, std::span<const uint8_t> nonce, uint64_t counter,
                                         SourceKey source, base::MonoTime now, SourceRateLimiter& fresh) {
  SeenHandshakes::Noted noted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    noted = seen_.Note(kind, nonce, counter, now);
  }
  if (!noted.answer || noted.sighting == handshakeSighting::copy) return {noted.answer, noted.sighting};
  source.port = 0;
  return {fresh.Allow(source, now), noted.sighting};
}

handshakeVerdict HandshakeBudget::Probe(std::span<const uint8_t> probeNonce, uint64_t counter,
                                        const SourceKey& source, base::MonoTime now) {
  return decide(protocol::TypeProbe, probeNonce, counter, source, now, pongs_);
}

handshakeVerdict HandshakeBudget::Hello(std::span<const uint8_t> clientNonce, uint64_t counter,
                                        const SourceKey& source, base::MonoTime now) {
  return decide(protocol::TypeHello, clientNonce, counter, source, now, helloAcks_);
}

}  // namespace tessaro::relay
