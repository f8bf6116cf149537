// The host services the relay asks for while it runs: a thread hint for its
// latency-sensitive tasks and the stay-awake request of a running relay.
// Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace tessaro::relay {

// The platform's real-time hint for the calling thread, held for the scope
// (when enabled), and a tight timer slack for it (always).
class relayThreadPin {
 public:
  relayThreadPin(bool enabled, const std::string& name);
  ~relayThreadPin();
  relayThreadPin(const relayThreadPin&) = delete;
  relayThreadPin& operator=(const relayThreadPin&) = delete;

 private:
  std::function<void()> release_;
};
// Asks the system to stay awake while the relay runs; release withdraws it.
// Calls nest: the request holds until every acquire is released. Returns the
// line for the log when the system refused (once per process), else empty.
std::string acquireStayAwake();
void releaseStayAwake();

}  // namespace tessaro::relay
