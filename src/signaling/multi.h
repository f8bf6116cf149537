// MultiHTTPPubSubTransport spreads signaling over several servers: it
// watches the knock topic on all of them at once, publishes each host
// advertisement on the healthy ones in parallel (every one of them gets it;
// the call returns when the first accepts it, the others go on), reports the
// freshest clock offset and sums the servers up in one status text. The
// server list is fixed at construction; publications that outlive their
// call are counted under a mutex of their own and awaited by the
// destructor. Every call is thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "signaling/http_pubsub.h"

namespace tessaro::signaling {

class MultiHTTPPubSubTransport : public Transport, public ClockOffsetProvider {
 public:
  using ServerPtr = std::shared_ptr<HTTPPubSubTransport>;

  explicit MultiHTTPPubSubTransport(std::vector<ServerPtr> transports);
  // Waits for publications still running on a server after the call that
  // started them returned (each ends within its server's time-out).
  ~MultiHTTPPubSubTransport() override;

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
  // Returns once every server's watch has returned.
  void WatchKnocks(const base::ContextPtr& ctx, std::string_view relayID, base::ByteView secret,
                   const KnockCallback& onKnock) override;

  std::pair<base::Duration, bool> ClockOffset() const override;

  const std::vector<ServerPtr>& Servers() const { return transports_; }

  // The servers to publish to: the healthy ones, or all when none is.
  std::vector<ServerPtr> activeCandidates() const;
  // Runs op on every candidate at once; returns at the first success, or
  // when all failed with the error that arrived last. The other requests are
  // never cut short: a farther server (over HTTPS maybe still in its
  // handshake) gets the advertisement too. op must own what it uses.
  base::Status raceBool(
      const base::ContextPtr& ctx,
      const std::function<base::Status(const base::ContextPtr&, HTTPPubSubTransport&)>& op) const;

 private:
  // Publication runners that outlived their call, counted so that none
  // outlives the transport.
  struct inflight {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };

  const std::vector<ServerPtr> transports_;
  const std::shared_ptr<inflight> inflight_ = std::make_shared<inflight>();
};

}  // namespace tessaro::signaling
