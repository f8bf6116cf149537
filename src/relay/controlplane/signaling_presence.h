// SignalingPresence is the relay's presence on the signaling server: the
// transport built from the signal URL setting, the knock watch that runs as
// long as the relay does, and the host advertisements, published when the
// endpoints change, periodically and on request (PublicationSchedule), and
// as knock replies. It owns the transport, its status text and the watch;
// what is advertised, the relay's identity and the run come from
// SignalingHost.
//
// Locks: signalLifecycleMu_ serialises starting and ending the watch and is taken
// after the owner's runMu and before the refresh's and the owner's mu; mu_
// guards the transport, the setting's texts, the watch's context and the
// schedule. mu_ is taken after the owner's mu (the owner asks for the status
// texts and changes the setting with mu held) and only the transport's own
// lock is taken inside it; it is never held while calling the host. Every
// public call is thread-safe; StartOrRestart and Stop must not be called with
// the owner's mu held, the texts and the setting calls may be.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/task_group.h"
#include "profile/endpoint.h"
#include "profile/signal_url.h"
#include "protocol/status.h"
#include "relay/controlplane/control_plane.h"
#include "relay/controlplane/publication_schedule.h"
#include "relay/state_lines.h"
#include "signaling/messages.h"
#include "signaling/transport.h"

namespace tessaro::relay {

// What SignalingPresence asks of the relay. Called with none of its locks
// held, except that WithPublishFacts runs its callback, which takes mu_,
// under the owner's lock.
class SignalingHost {
 public:
  virtual ~SignalingHost() = default;

  struct RunFacts {
    base::ContextPtr stop;  // the run's stop signal
    std::string relayID;
    base::Bytes secret;
  };
  // Nothing when the relay is stopped.
  virtual std::optional<RunFacts> SignalRunFacts() = 0;
  struct PublishFacts {
    RunFacts run;
    std::vector<profile::Endpoint> endpoints;  // what is advertised now
    bool hasIPv6 = false;                      // a global IPv6 address carries the pairing
  };
  // Runs `decide` under the owner's lock with what an advertisement would
  // carry, so that the decision and the endpoints it is taken on go
  // together; does nothing when the relay is stopped.
  virtual void WithPublishFacts(const std::function<void(const PublishFacts&)>& decide) = 0;
  virtual bool SignalRunning() = 0;
  virtual std::optional<protocol::HealthDigest> SignalHealthDigest() = 0;
  virtual void SignalLog(const std::string& message) = 0;
  virtual void SignalState(const StateLine& line) = 0;
  // A knock came through the watch.
  virtual void KnockArrived(const signaling::KnockPayload& knock) = 0;
};

class SignalingPresence {
 public:
  // `tasks` runs the publications and is awaited by Stop.
  SignalingPresence(SignalingHost& host, controlTaskSet& tasks, bool loopbackOnly);
  SignalingPresence(const SignalingPresence&) = delete;
  SignalingPresence& operator=(const SignalingPresence&) = delete;

  // ---- the setting (callable with the owner's mu held)
  // Builds the transport of the setting at creation; an unusable setting
  // leaves none and says why in the status text.
  void Configure(const std::string& setting);
  // Whether a new setting changes the signaling in use.
  bool SettingChanged(const std::string& oldSetting, const std::string& newSetting,
                      const profile::SignalURLText& normalized);
  // Takes a new setting: `fresh` (built for an enabled setting) replaces the
  // transport when the setting changed or there was none. A transport put in
  // by UseTransport stays.
  void ApplySetting(const profile::SignalURLText& normalized, std::shared_ptr<signaling::Transport> fresh,
                    bool changed);
  // A transport put in by UseTransport (a test's) is in use.
  bool Overridden();
  bool HasTransport();
  std::string EffectiveURL();
  // The status the setting gave (its error, "off", the transport's label).
  std::string SettingStatus();
  // The live transport's label, else the setting's status.
  std::string LiveStatus();
  // Seconds the signaling server's clock is ahead; nothing when unknown.
  std::optional<int64_t> ClockDriftSec();
  std::pair<base::Duration, bool> ClockOffset();

  // ---- the schedule
  // Nothing counts as published any more (a new setting, a new run).
  void ForgetPublications();
  // No advertisement went out for `quiet` (and a transport is there).
  bool AdvertisementQuietFor(base::Duration quiet);

  // ---- the run
  // Ends the knock watch and starts it anew on the current transport while
  // the relay runs; whether there is a transport.
  bool StartOrRestart();
  // Ends the watch and waits for every publication and control task.
  void Stop();
  // A host advertisement if the schedule allows it (`force`: even the same
  // content, and while the link is unhealthy).
  void Publish(bool force);
  // The reply to a knock: an advertisement naming the knock; true once it
  // reached the server.
  bool PublishKnockReply(const std::string& knockID, const std::vector<profile::Endpoint>& endpoints);

  // Test seam: a transport of the test's, kept whatever the setting says.
  void UseTransport(std::shared_ptr<signaling::Transport> transport, const std::string& url);

 private:
  void endWatch();
  void publishTask(std::shared_ptr<signaling::Transport> transport, base::ContextPtr ctx, std::string relayID,
                   base::Bytes secret, std::vector<profile::Endpoint> endpoints, publishSignatures sigs,
                   bool logIt);

  SignalingHost& host_;
  controlTaskSet& tasks_;
  const bool loopbackOnly_;

  std::mutex signalLifecycleMu_;
  base::TaskGroup watch_;

  std::mutex mu_;
  std::shared_ptr<signaling::Transport> transport_;
  bool overridden_ = false;
  std::string effectiveURL_;
  std::string settingStatus_;
  base::ContextPtr watchCtx_;
  base::CancelFunc watchCancel_;
  PublicationSchedule publications_;
};

}  // namespace tessaro::relay
