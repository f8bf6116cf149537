#include "relay/dataplane/seen_handshakes.h"

#include <algorithm>
#include <cstring>

#include "relay/rate_limit.h"

namespace tessaro::relay {

size_t SeenHandshakes::keyHash::operator()(const key& k) const {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, k.nonce.data(), 8);
  std::memcpy(&b, k.nonce.data() + 8, 8);
  return static_cast<size_t>(mixHash(mixHash(seed ^ a ^ k.kind) ^ b));
}

SeenHandshakes::SeenHandshakes(size_t capacity)
    : half_(std::max<size_t>(capacity / 2, 1)),
      current_(0, keyHash{randomHashSeed()}),
      previous_(0, keyHash{randomHashSeed()}) {
  current_.reserve(half_);
  previous_.reserve(half_);
}

SeenHandshakes::entry& SeenHandshakes::insertCurrent(const key& k, entry e) {
  if (current_.size() >= half_) {
    previous_.clear();
    std::swap(previous_, current_);
  }
  return current_.emplace(k, e).first->second;
}

SeenHandshakes::Noted SeenHandshakes::Note(uint8_t kind, std::span<const uint8_t> nonce, uint64_t counter,
                                           base::MonoTime now) {
  if (nonce.size() != 16) return {};
  key k;
  k.kind = kind;
  std::copy(nonce.begin(), nonce.end(), k.nonce.begin());

  entry* e = nullptr;
  if (auto it = current_.find(k); it != current_.end()) {
    e = &it->second;
  } else if (auto old = previous_.find(k); old != previous_.end()) {
    entry carried = old->second;
    previous_.erase(old);
    e = &insertCurrent(k, carried);
  }
  if (e == nullptr) {
    entry fresh;
    fresh.counters[0] = counter;
    fresh.used = 1;
    insertCurrent(k, fresh);
    return {handshakeSighting::fresh, true};
  }
  auto end = e->counters.begin() + e->used;
  if (std::find(e->counters.begin(), end, counter) != end) {
    if (e->copyAnswers >= kCopyAnswers) return {handshakeSighting::copy, false};
    ++e->copyAnswers;
    return {handshakeSighting::copy, true};
  }
  if (e->used < kCountersPerNonce) {
    e->counters[e->used++] = counter;
  } else {
    e->counters[e->next] = counter;
    e->next = static_cast<uint8_t>((e->next + 1) % kCountersPerNonce);
  }
  return {handshakeSighting::resent, e->resends.Take(kResendsPerNonce, now)};
}

}  // namespace tessaro::relay
