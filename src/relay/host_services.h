// The host services the relay asks for while it runs: a thread hint for its
// latency-sensitive tasks and the stay-awake request of a running relay.
// Thread-safe.
#pragma once

#include <string>

namespace tessaro::relay {

// Names the calling thread (the platform's real-time hint).
void pinRelayThread(const std::string& name);
// Asks the system to stay awake while the relay runs; release withdraws it.
// Calls nest: the request holds until every acquire is released.
void acquireStayAwake();
void releaseStayAwake();

}  // namespace tessaro::relay
