// The session table: lookups, the displacement rule and the ticker's arming.
#include "relay/dataplane/session_table.h"

#include <algorithm>

namespace tessaro::relay {

SessionTable::SessionTable(size_t pendingCapacity, base::Duration pendingLifetime)
    : pending_(pendingCapacity, pendingLifetime) {}

SessionTable::sessionPtr SessionTable::Find(uint64_t id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

sessionState* SessionTable::Get(uint64_t id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

std::vector<SessionTable::sessionPtr> SessionTable::All() const {
  std::vector<sessionPtr> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<SessionTable::sessionPtr> SessionTable::ToDisplace(int limit) const {
  std::vector<sessionPtr> all = All();
  if (limit <= 1) return all;
  size_t room = static_cast<size_t>(limit) - 1;
  if (all.size() <= room) return {};
  std::sort(all.begin(), all.end(), [](const sessionPtr& a, const sessionPtr& b) {
    if (a->lastHeard != b->lastHeard) return a->lastHeard < b->lastHeard;
    return a->connectedAt < b->connectedAt;
  });
  all.resize(all.size() - room);
  return all;
}

void SessionTable::Admit(sessionPtr s) {
  uint64_t id = s->id;
  sessions_[id] = std::move(s);
  ticker_.SessionCountChanged(sessions_.size());
}

SessionTable::sessionPtr SessionTable::Remove(uint64_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  sessionPtr s = std::move(it->second);
  sessions_.erase(it);
  ticker_.SessionCountChanged(sessions_.size());
  return s;
}

}  // namespace tessaro::relay
