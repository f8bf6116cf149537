#include "relay/dataplane/pending_sessions.h"

#include <algorithm>

namespace tessaro::relay {

PendingSessions::PendingSessions(size_t capacity, base::Duration lifetime)
    : capacity_(std::max<size_t>(capacity, 1)), lifetime_(lifetime) {
  entries_.reserve(capacity_);
}

void PendingSessions::dropExpired(base::MonoTime now) {
  std::erase_if(entries_, [&](const auto& p) { return expired(*p, now); });
}

std::shared_ptr<pendingSession> PendingSessions::FindByNonce(std::span<const uint8_t> clientNonce,
                                                             base::MonoTime now) {
  dropExpired(now);
  for (const auto& p : entries_) {
    if (std::equal(p->clientNonce.begin(), p->clientNonce.end(), clientNonce.begin(), clientNonce.end()))
      return p;
  }
  return nullptr;
}

std::shared_ptr<pendingSession> PendingSessions::FindByID(uint64_t id, base::MonoTime now) {
  dropExpired(now);
  for (const auto& p : entries_) {
    if (p->id == id) return p;
  }
  return nullptr;
}

bool PendingSessions::HasID(uint64_t id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& p) { return p->id == id; });
}

void PendingSessions::Add(std::shared_ptr<pendingSession> entry, base::MonoTime now) {
  dropExpired(now);
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
}

std::shared_ptr<pendingSession> PendingSessions::Take(uint64_t id, base::MonoTime now) {
  dropExpired(now);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& p) { return p->id == id; });
  if (it == entries_.end()) return nullptr;
  auto p = std::move(*it);
  entries_.erase(it);
  return p;
}

}  // namespace tessaro::relay
