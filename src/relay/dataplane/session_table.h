// SessionTable holds the relay's sessions: the admitted ones by ID, the
// hellos still waiting for the packet that proves them (PendingSessions),
// and the rounds that run while any session is admitted (SessionTicker). It
// decides which sessions an admission displaces and whether an ID is free,
// and keeps the ticker armed exactly while the table is not empty. Ending a
// session (its resources, the relay's counters, the log) stays with the
// caller, who picks the sessions to end from here and then removes them.
//
// Not thread-safe: the data plane holds its mutex (DataPlane::mu_) around
// every call except Ticker(), whose own calls are thread-safe (its lock is a
// leaf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "relay/dataplane/pending_sessions.h"
#include "relay/dataplane/session.h"
#include "relay/dataplane/session_ticker.h"

namespace tessaro::relay {

class SessionTable {
 public:
  using sessionPtr = std::shared_ptr<sessionState>;

  SessionTable(size_t pendingCapacity, base::Duration pendingLifetime);

  // The admitted session with this ID; nullptr when there is none.
  sessionPtr Find(uint64_t id) const;
  // The same without taking a reference: valid while the caller's lock is
  // held and nothing is removed.
  sessionState* Get(uint64_t id) const;
  size_t Size() const { return sessions_.size(); }
  bool Empty() const { return sessions_.empty(); }
  // Every admitted session, in no particular order.
  std::vector<sessionPtr> All() const;
  // Calls f(const sessionPtr&) for every admitted session; f must not admit
  // or remove one.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [id, s] : sessions_) f(s);
  }

  // Whether an admitted or a pending session holds this ID.
  bool IDInUse(uint64_t id) const { return sessions_.count(id) != 0 || pending_.HasID(id); }
  // The sessions that must end before one more is admitted under this
  // limit: every one at a limit of one or less; otherwise the least recently
  // heard (ties: the earliest connected) until there is room for one more.
  std::vector<sessionPtr> ToDisplace(int limit) const;

  // Admits the session under its ID (a session already there is replaced)
  // and arms the ticker.
  void Admit(sessionPtr s);
  // Removes the session with this ID and returns it (nullptr when there was
  // none); the last one's removal disarms the ticker.
  sessionPtr Remove(uint64_t id);

  PendingSessions& Pending() { return pending_; }
  const PendingSessions& Pending() const { return pending_; }
  SessionTicker& Ticker() { return ticker_; }

 private:
  std::unordered_map<uint64_t, sessionPtr> sessions_;
  PendingSessions pending_;
  SessionTicker ticker_;
};

}  // namespace tessaro::relay
