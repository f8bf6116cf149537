// KnockResponder answers the knocks a phone away from home sends through the
// signaling server: it checks each knock's age against the clock, acts on a
// knock ID once, fires the twelve rounds of sealed punch datagrams at the
// phone's endpoints from the relay's sockets (opening the home NAT towards
// the phone) and has the relay answer with a host advertisement naming the
// knock. A probe or hello from a punched address ends the bursts towards it.
//
// It owns the knock IDs acted on, the targets of running bursts, the warning
// throttles and the knock and punch counters, all under its own lock, which
// is never held while it calls its host. Every call is thread-safe; the
// relay may call it with its own lock held (the relay's lock is taken
// before the responder's, never after).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "profile/endpoint.h"
#include "protocol/crypto.h"
#include "protocol/status.h"
#include "relay/controlplane/control_plane.h"
#include "relay/udp_socket.h"

namespace tessaro::signaling {
struct KnockPayload;
}  // namespace tessaro::signaling

namespace tessaro::relay {

// What the responder asks of the relay. Each call is made with no lock of
// the responder held and may take the relay's.
class KnockHost {
 public:
  virtual ~KnockHost() = default;

  // The run as a knock finds it.
  struct RunFacts {
    bool running = false;
    base::ContextPtr stop;  // the run's stop signal
    bool hasTransport = false;
    // Loopback runs neither refresh nor punch with a limited TTL.
    bool loopbackOnly = false;
    // No session, and the endpoints were last refreshed long enough ago.
    bool idleAndStale = false;
    std::vector<profile::Endpoint> endpoints;  // as last advertised
  };
  virtual RunFacts KnockRunFacts() = 0;
  // The sockets a punch round leaves from, its key and the status it
  // carries; nothing when the relay is not running.
  struct PunchFacts {
    relaySocketPtr v4;
    std::vector<relaySocketPtr> v6;
    protocol::AEADPtr psk;
    protocol::Status status;
    bool loopbackOnly = false;
  };
  virtual std::optional<PunchFacts> KnockPunchFacts() = 0;
  // The signaling clock's offset from ours, and whether it is known.
  virtual std::pair<base::Duration, bool> KnockClockOffset() = 0;
  // Publishes the host advertisement answering the knock; false when it
  // could not be sent.
  virtual bool PublishKnockReply(const std::string& knockID,
                                 const std::vector<profile::Endpoint>& endpoints) = 0;
  // The refresh a knock asks for: a full LAN scan first for a refresh knock,
  // then the network refresh (forced for a refresh knock).
  virtual void RefreshForKnock(const base::ContextPtr& stop, bool refreshMode) = 0;
  // The endpoints now; nothing when the relay is not running.
  virtual std::optional<std::vector<profile::Endpoint>> KnockEndpointsNow() = 0;
  virtual void KnockLog(const std::string& message) = 0;
  virtual void KnockChanged() = 0;
};

class KnockResponder {
 public:
  // tasks runs the bursts and replies; the relay waits for it on stop.
  KnockResponder(KnockHost& host, controlTaskSet& tasks) : host_(host), tasks_(tasks) {}
  KnockResponder(const KnockResponder&) = delete;
  KnockResponder& operator=(const KnockResponder&) = delete;

  // A knock from the signaling watch.
  void HandleKnock(const signaling::KnockPayload& knock);
  // A probe or hello came from this address: no more punches towards it.
  void CancelPunchesToward(const UDPAddr& from);

  // A new run: every knock is acted on again and the punch count starts over.
  void BeginRun();
  // The end of a run: running bursts send no more rounds.
  void EndRun();

  struct Counters {
    uint64_t knocksReceived = 0;
    uint64_t knocksDroppedClock = 0;
    uint64_t punchesSent = 0;
  };
  Counters Count() const;
  // Knocks whose bursts still run.
  size_t ActiveBursts() const;

  // Stretches the punch schedule (milliseconds of the schedule times this);
  // tests shorten it, production keeps one millisecond.
  void SetPunchTimeScale(base::Duration scale);

 private:
  void firePunchBurst(const base::ContextPtr& ctx, const std::string& knockID,
                      const std::vector<profile::Endpoint>& endpoints);
  void sendPunchRound(const std::string& knockID, const std::vector<profile::Endpoint>& endpoints, int round,
                      bool last);
  void replyTask(base::ContextPtr stop, std::string knockID, bool refreshMode, bool refreshAfter,
                 std::vector<profile::Endpoint> endpoints);

  KnockHost& host_;
  controlTaskSet& tasks_;

  mutable std::mutex mu_;
  std::map<std::string, base::MonoTime> handled_;
  std::map<std::string, std::set<std::string>> punchTargets_;
  std::optional<base::MonoTime> lastSkewWarnAt_;
  std::optional<base::MonoTime> lastDropWarnAt_;
  Counters counters_;
  base::Duration punchTimeScale_ = std::chrono::milliseconds(1);
};

}  // namespace tessaro::relay
