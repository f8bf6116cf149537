// Which handshake packets (probes and hellos) the relay has already seen. A
// probe is named by its probe nonce and a hello by its client nonce; a phone
// picks a fresh one for every new probe or hello, and seals every datagram
// it sends, a resend of the same hello included, under a fresh random nonce
// counter. A byte-for-byte copy of a datagram (the same nonce under the same
// counter) can come from anyone who once saw it; a new sealing of a known
// nonce only from a holder of the pairing secret. So each packet is one of:
//   fresh   its nonce is not in the table;
//   resent  its nonce is, under a counter not seen with it before;
//   copy    the very datagram was seen before.
// Every copy of one datagram, from whatever source, shares that nonce's few
// copy answers. Resends of one nonce share its resend rate: the table keeps
// only the last few counters of each nonce, so a replayer holding many
// sealings of one hello can pass some off as resends, and gets that nonce's
// rate and no more.
//
// Memory is bounded: the table holds at most `capacity` nonces in two
// generations; when the newer one is full the older one is forgotten and the
// newer takes its place, and a nonce seen again is carried into the newer.
// A nonce is therefore kept for at least capacity/2 other new nonces after it
// was last seen. Only opened (authentic) packets may be noted: a spoofer
// cannot make new valid nonces, so what fills the table is real phones and
// the packets a replayer has captured.
//
// Pure code with `now` passed in. Not thread-safe: the owner locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "base/clock.h"
#include "relay/rate_limit.h"

namespace tessaro::relay {

enum class handshakeSighting : uint8_t { fresh, resent, copy };

class SeenHandshakes {
 public:
  // Counters remembered per nonce; a resend beyond that many sealings of one
  // nonce is taken for a new one.
  static constexpr size_t kCountersPerNonce = 8;
  // Answers that all copies of one nonce's datagrams earn together.
  static constexpr uint8_t kCopyAnswers = 2;
  // Resends one nonce earns: a phone resends a hello every 250 ms while it
  // waits for the answer.
  static constexpr RateLimit kResendsPerNonce{5, 20};

  explicit SeenHandshakes(size_t capacity);

  struct Noted {
    handshakeSighting sighting = handshakeSighting::fresh;
    // Whether the nonce's own allowance lets it be answered: for a copy one
    // of the nonce's copy answers, for a resend its resend rate (taken when
    // true). Always true for a fresh packet.
    bool answer = true;
  };
  // Notes one opened packet of `kind` (the packet type) with its nonce and
  // its header nonce counter at `now`. A nonce other than 16 bytes counts as
  // fresh and is not kept.
  Noted Note(uint8_t kind, std::span<const uint8_t> nonce, uint64_t counter, base::MonoTime now);

  size_t Size() const { return current_.size() + previous_.size(); }

 private:
  struct key {
    uint8_t kind = 0;
    std::array<uint8_t, 16> nonce{};
    bool operator==(const key& o) const = default;
  };
  struct keyHash {
    uint64_t seed;
    size_t operator()(const key& k) const;
  };
  struct entry {
    std::array<uint64_t, kCountersPerNonce> counters{};
    uint8_t used = 0;  // counters filled, up to kCountersPerNonce
    uint8_t next = 0;  // where the next counter goes once all are filled
    uint8_t copyAnswers = 0;
    TokenBucket resends;
  };
  using table = std::unordered_map<key, entry, keyHash>;

  entry& insertCurrent(const key& k, entry e);

  const size_t half_;
  table current_;
  table previous_;
};

}  // namespace tessaro::relay
