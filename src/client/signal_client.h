// The phone's side of signaling: reading the relay's host advertisements and
// publishing knocks on the publish/subscribe servers that the pairing link
// names, so a phone away from home can reach a relay knowing only its link.
// A SignalClient holds one transport per server; its calls are thread-safe
// and every blocking call ends with its context.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "profile/endpoint.h"
#include "profile/pairing.h"
#include "signaling/http_pubsub.h"
#include "signaling/messages.h"

namespace tessaro::client {

extern const base::Error ErrNoHostAdvertisement;  // "no host advertisement from the relay"
extern const base::Error ErrNoKnock;              // "no knock on the relay's topic"

struct FetchOptions {
  // Only an advertisement that answers this knock (empty: any).
  std::string ReplyToKnockID;
  // Only advertisements published at or after this time (Unix seconds; 0: any).
  double NotBefore = 0;
  // How long to keep listening for a matching advertisement when the servers
  // hold none yet (zero: only what they hold).
  base::Duration Wait{0};
};

// A knock with a fresh random ID, created now. clockSkew moves "now" the way
// a phone with a wrong clock would.
signaling::KnockPayload NewKnock(std::vector<profile::Endpoint> endpoints, std::string mode = "",
                                 base::Duration clockSkew = base::Duration::zero());

class SignalClient {
 public:
  // signalSetting is the link's signal text: empty for the default server,
  // "off" for none (ErrTransportDisabled), else up to four URLs.
  static base::Result<std::unique_ptr<SignalClient>> New(std::string_view signalSetting, std::string relayID,
                                                         base::Bytes secret,
                                                         const signaling::TransportTimings& timings = {});
  static base::Result<std::unique_ptr<SignalClient>> FromLink(
      const profile::PairingPayload& link, const signaling::TransportTimings& timings = {});

  // The newest advertisement of this relay on any server that passes the
  // options; advertisements that do not open or name another relay are
  // skipped.
  base::Result<signaling::HostAdvertisement> FetchHostAdvertisement(const base::ContextPtr& ctx,
                                                                    const FetchOptions& options = {});
  // Publishes the knock on every server at once; done when one accepted it,
  // else the error that arrived last.
  base::Status SendKnock(const base::ContextPtr& ctx, const signaling::KnockPayload& knock);
  // The newest knock on the relay's knock topic (what the relay would see).
  base::Result<signaling::KnockPayload> FetchKnock(const base::ContextPtr& ctx);

  const std::vector<std::shared_ptr<signaling::HTTPPubSubTransport>>& Servers() const { return servers_; }

 private:
  SignalClient(std::vector<std::shared_ptr<signaling::HTTPPubSubTransport>> servers, std::string relayID,
               base::Bytes secret);

  const std::vector<std::shared_ptr<signaling::HTTPPubSubTransport>> servers_;
  const std::string relayID_;
  const base::Bytes secret_;
};

// One-call forms for a pairing link.
base::Status SendKnock(const base::ContextPtr& ctx, const profile::PairingPayload& link,
                       const signaling::KnockPayload& knock);
base::Result<signaling::HostAdvertisement> FetchHostAdvertisement(const base::ContextPtr& ctx,
                                                                  const profile::PairingPayload& link,
                                                                  const FetchOptions& options = {});

}  // namespace tessaro::client
