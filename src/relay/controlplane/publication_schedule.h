// PublicationSchedule decides when the relay publishes its host
// advertisement on the signaling server: at once when the endpoints changed
// or none was published yet, again after a quiet while, never twice at once
// for the same content, and, while IPv6 addresses carry the pairing, not for
// a move of the external IPv4 port alone within a few minutes of the last.
// It holds no lock: the relay keeps it under its own lock, and every call is
// a quick decision on the clock value given.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "relay/controlplane/control_plane.h"

namespace tessaro::relay {

class PublicationSchedule {
 public:
  struct Decision {
    bool publish = false;  // start a publication (it is now in flight)
    bool log = false;      // tell the log when it has reached the server
  };
  // A publication of these signatures is asked for; force skips every rule
  // but the publication itself.
  Decision Ask(const publishSignatures& sigs, bool hasIPv6, bool force, base::MonoTime now);
  // The publication asked for with sigs has ended; reached: it reached the
  // server while the relay still ran.
  void Finished(const publishSignatures& sigs, bool reached, base::MonoTime now);
  // A knock reply (an advertisement too) reached the server.
  void ReplyPublished(base::MonoTime now) { lastAt_ = now; }
  // Nothing was published for longer than interval (or ever).
  bool QuietFor(base::Duration interval, base::MonoTime now) const;
  // The signaling setting changed or a run starts: nothing counts as published.
  void Forget();

 private:
  std::string lastSig_;
  std::string lastStableSig_;
  std::optional<base::MonoTime> lastAt_;
  bool inFlight_ = false;
  std::string inFlightSig_;
};

}  // namespace tessaro::relay
