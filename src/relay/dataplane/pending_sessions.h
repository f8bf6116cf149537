// Sessions that a hello has opened and that no session packet has proved
// yet. A hello is sealed with the pairing secret alone, and a captured one
// can be sent again at any time from any address, so it earns no place among
// the admitted sessions: it earns a pending entry holding the session's keys,
// which the relay admits (and may then evict another session for) only when
// a packet sealed under that entry's own session key arrives. Entries are
// bounded in number (the oldest makes room for a new one) and live a fixed
// time from their first hello; repeated hellos neither renew nor move them.
//
// Pure code with `now` passed in. Not thread-safe: the data plane holds its
// mutex (DataPlane::mu_) around every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "protocol/crypto.h"

namespace tessaro::relay {

struct pendingSession {
  uint64_t id = 0;
  std::array<uint8_t, 16> clientNonce{};
  std::array<uint8_t, 16> serverNonce{};
  base::Bytes sessionKey;
  protocol::AEADPtr sessionAEAD;
  std::string clientName;
  uint16_t capabilities = 0;
  base::MonoTime createdAt{};
  base::WallTime createdAtWall{};
  // The relay run the hello arrived in; an entry never outlives its run.
  base::ContextPtr run;
};

class PendingSessions {
 public:
  PendingSessions(size_t capacity, base::Duration lifetime);

  // The live entry with this client nonce or ID; nullptr when there is none
  // (expired entries are dropped on the way).
  std::shared_ptr<pendingSession> FindByNonce(std::span<const uint8_t> clientNonce, base::MonoTime now);
  std::shared_ptr<pendingSession> FindByID(uint64_t id, base::MonoTime now);
  // Whether any entry, live or not, holds this ID (for choosing fresh IDs).
  bool HasID(uint64_t id) const;
  // Adds an entry, first dropping expired ones and then, when full, the oldest.
  void Add(std::shared_ptr<pendingSession> entry, base::MonoTime now);
  // Removes and returns the live entry with this ID.
  std::shared_ptr<pendingSession> Take(uint64_t id, base::MonoTime now);
  size_t Size() const { return entries_.size(); }

 private:
  bool expired(const pendingSession& p, base::MonoTime now) const { return now - p.createdAt >= lifetime_; }
  void dropExpired(base::MonoTime now);

  const size_t capacity_;
  const base::Duration lifetime_;
  std::vector<std::shared_ptr<pendingSession>> entries_;  // oldest first
};

}  // namespace tessaro::relay
