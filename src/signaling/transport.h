// Transport is what the relay holds to reach the phone through signaling
// servers: it publishes host advertisements and watches for knocks. One
// server gives an HTTPPubSubTransport, several a MultiHTTPPubSubTransport.
// Transports are shared by pointer and every operation is thread-safe;
// WatchKnocks runs on the caller's task until its context ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "network/http_client.h"
#include "signaling/messages.h"

namespace tessaro::signaling {

using KnockCallback = std::function<void(const KnockPayload&)>;

// What one attempt with a server came to: the knock stream opening or
// failing, a publication accepted or refused. The owner's log makes its
// state lines of these.
struct LinkOutcome {
  std::string server;    // the server's display host
  bool publish = false;  // a publication; else the knock stream
  bool ok = false;       // the stream opened, the publication was taken
  int httpStatus = 0;    // the refusing answer's status; 0 when none came
  network::RequestFailure failure = network::RequestFailure::Other;  // why none came
};
using LinkOutcomeHook = std::function<void(const LinkOutcome&)>;

class Transport {
 public:
  virtual ~Transport() = default;

  // The phone's side of the exchange; the relay's transports answer these
  // with ErrPhoneSideOnly.
  virtual base::Result<HostAdvertisement> FetchHostAdvertisement(const base::ContextPtr& ctx,
                                                                 std::string_view relayID,
                                                                 base::ByteView secret) = 0;
  virtual base::Result<KnockPayload> FetchKnock(const base::ContextPtr& ctx, std::string_view relayID,
                                                base::ByteView secret) = 0;
  // Seals the advertisement and publishes it on the relay's host topic.
  virtual base::Status PublishHostAdvertisement(const base::ContextPtr& ctx, const HostAdvertisement& ad,
                                                base::ByteView secret) = 0;
  virtual base::Status SendKnock(const base::ContextPtr& ctx, const KnockPayload& knock,
                                 std::string_view relayID, base::ByteView secret) = 0;
  // The state in one line for the console.
  virtual std::string StatusLabel() const = 0;
  // Calls onKnock, on the calling task, with every knock opened on the knock
  // topic; reconnects on its own and returns only when ctx ends.
  virtual void WatchKnocks(const base::ContextPtr& ctx, std::string_view relayID, base::ByteView secret,
                           const KnockCallback& onKnock) = 0;
  // Called (on the watch's task) when a knock stream opens again after it
  // failed: the server may have restarted and lost its kept messages.
  virtual void OnStreamRestored(std::function<void()> hook) { (void)hook; }
  // Called with the outcome of every stream attempt and publication, on the
  // task that made it, with no lock of the transport held.
  virtual void OnLinkOutcome(LinkOutcomeHook hook) { (void)hook; }
};

// Transports that learn the server's clock from its answers.
class ClockOffsetProvider {
 public:
  virtual ~ClockOffsetProvider() = default;
  // Local clock minus server clock, and whether any sample was taken.
  virtual std::pair<base::Duration, bool> ClockOffset() const = 0;
};

// Transports that know when their server should be left alone for a while.
class HealthReporter {
 public:
  virtual ~HealthReporter() = default;
  virtual bool IsHealthy() const = 0;
};

extern const base::Error ErrTransportDisabled;  // "signaling transport is disabled"
extern const base::Error ErrPhoneSideOnly;      // "signaling: only the phone fetches and knocks"

// Timings of one server's transport; the defaults are the production values,
// tests shorten them.
struct TransportTimings {
  base::Duration publishTimeout = std::chrono::seconds(6);
  base::Duration streamIdle = std::chrono::seconds(95);
  base::Duration goodConnection = std::chrono::seconds(15);
  base::Duration reconnectAfterGood = std::chrono::seconds(1);
  base::Duration backoffStart = std::chrono::seconds(1);
  base::Duration backoffMax = std::chrono::seconds(15);
  base::Duration rateLimitedBackoff = std::chrono::seconds(15);
  base::Duration cooldown = std::chrono::seconds(60);
  // Monotonic clock of cooldowns and sync times.
  std::function<base::MonoTime()> monoNow = base::MonoNow;
};

// Builds the transport for the signal URL setting: "signaling transport is
// disabled" when the setting is off or names no server, the normalisation
// error for a bad setting.
base::Result<std::shared_ptr<Transport>> NewTransport(std::string_view setting,
                                                      const TransportTimings& timings = {});

}  // namespace tessaro::signaling
