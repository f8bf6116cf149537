// HTTPPubSubTransport talks to one publish/subscribe server of the ntfy kind:
// sealed host advertisements go out by POST to base/topic, knocks come in
// over a long-lived GET of base/topic/json, one JSON event per line. It
// counts publish failures into a cooldown, reconnects the stream with
// back-off, and estimates the server's clock from its Date headers and event
// times. All calls are thread-safe; the mutex guarding status, cooldown and
// clock is never held across I/O.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "network/http_client.h"
#include "signaling/clock_offset.h"
#include "signaling/event_line.h"
#include "signaling/transport.h"

namespace tessaro::signaling {

inline constexpr std::string_view kUserAgent = "Tessaro/1";
// Replayed on every (re)connection so that a knock sent while the stream was
// down still arrives.
inline constexpr std::string_view kKnockStreamQuery = "since=30s";
inline constexpr size_t kStreamInitialBuffer = 64 * 1024;
inline constexpr size_t kStreamMaxLine = 256 * 1024;

class HTTPPubSubTransport : public Transport, public ClockOffsetProvider, public HealthReporter {
 public:
  // What one stream connection produced.
  struct StreamResult {
    int status = 0;             // 0 when the request itself failed
    bool handledEvent = false;  // an open, message or keepalive event arrived
    bool failed = false;        // ended by an error rather than by either side's choice
    // With status 0: why no answer came.
    network::RequestFailure failure = network::RequestFailure::Other;
  };
  // Sees every handled event (open, message, keepalive); false ends the stream.
  using EventHandler = std::function<bool(const EventLine&)>;

  struct ClockSample {
    base::Duration offset{0};
    bool known = false;
    base::MonoTime at{};
  };

  // Construction reads the URL; it opens no connection.
  static base::Result<std::shared_ptr<HTTPPubSubTransport>> New(std::string_view url,
                                                                const TransportTimings& timings = {});

  base::Result<HostAdvertisement> FetchHostAdvertisement(const base::ContextPtr& ctx,
                                                         std::string_view relayID,
                                                         base::ByteView secret) override;
  base::Result<KnockPayload> FetchKnock(const base::ContextPtr& ctx, std::string_view relayID,
                                        base::ByteView secret) override;
  base::Status PublishHostAdvertisement(const base::ContextPtr& ctx, const HostAdvertisement& ad,
                                        base::ByteView secret) override;
  base::Status SendKnock(const base::ContextPtr& ctx, const KnockPayload& knock, std::string_view relayID,
                         base::ByteView secret) override;
  std::string StatusLabel() const override;
  void OnStreamRestored(std::function<void()> hook) override;
  void OnLinkOutcome(LinkOutcomeHook hook) override;
  void WatchKnocks(const base::ContextPtr& ctx, std::string_view relayID, base::ByteView secret,
                   const KnockCallback& onKnock) override;

  std::pair<base::Duration, bool> ClockOffset() const override;
  bool IsHealthy() const override;
  ClockSample LastClockSample() const;

  // The server URL without user information and trailing "/".
  const std::string& CleanBaseURL() const { return cleanBaseURL_; }
  const std::string& DisplayHost() const { return displayHost_; }

  // Building blocks of the operations above, also used by the phone:
  // one publication of a body on a topic (with failure counting and
  // cooldown), and one stream connection to base/topic/json?query.
  base::Status PublishToTopic(const base::ContextPtr& ctx, std::string_view topic, std::string body);
  StreamResult ReadTopic(const base::ContextPtr& ctx, std::string_view topic, std::string_view query,
                         const EventHandler& onEvent);

  HTTPPubSubTransport(std::string cleanBaseURL, std::string displayHost, std::string authHeader,
                      const TransportTimings& timings);

 private:
  StreamResult consumeKnockStream(const base::ContextPtr& ctx, std::string_view topic, base::ByteView secret,
                                  const KnockCallback& onKnock, bool afterFailure);
  void recordServerDateHeader(const network::HTTPResponse& resp);
  void recordServerTime(int64_t unixSeconds);
  void setStatus(std::string label);
  void noteSuccess();
  void noteRateLimited();
  void noteFailure();
  // Hands the outcome to the owner's hook, if any.
  void tellOutcome(bool publish, bool ok, int httpStatus, network::RequestFailure failure);
  std::vector<network::HTTPHeader> commonHeaders() const;

  const std::string cleanBaseURL_;
  const std::string displayHost_;
  const std::string authHeader_;  // credentials: never logged or shown
  const TransportTimings timings_;
  network::HTTPClient shortClient_;
  network::HTTPClient streamClient_;

  mutable std::mutex mu_;
  std::string statusLabel_;
  std::optional<base::MonoTime> cooldownUntil_;
  int failures_ = 0;
  ClockOffsetEstimate clock_;
  std::function<void()> onRestored_;
  LinkOutcomeHook onOutcome_;
};

base::Result<std::shared_ptr<HTTPPubSubTransport>> NewHTTPPubSubTransport(
    std::string_view url, const TransportTimings& timings = {});

}  // namespace tessaro::signaling
