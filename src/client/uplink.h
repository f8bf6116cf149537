// Uplink keeps one session with the paired base station for as long as it
// runs: it finds the base station the way the phone does (the link's
// endpoints, then the sealed advertisement on the signaling server, then a
// knock with hole punching), holds the session with keep-alive pings well
// within the relay's idle limit, moves the session to a fresh socket when the
// machine's addresses change or pings go unanswered, and starts over when the
// session is lost (the base station restarted or moved).
//
// Uplink owns its thread and the current Connection; callers hold a
// Connection by shared_ptr while they use it, so a replaced session stays
// valid until its last user lets go. Every public method is thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "client/client.h"
#include "client/streams.h"
#include "network/address.h"
#include "profile/pairing.h"

namespace tessaro::client {

// How the session reached the base station.
inline constexpr const char* kPathDirect = "direct";
inline constexpr const char* kPathPunched = "punched";
inline constexpr const char* kPathMapping = "mapping";

struct Connection {
  std::unique_ptr<Client> client;
  std::unique_ptr<Streams> streams;
  std::string path;
  base::MonoTime since{};
  ~Connection() { streams.reset(); }
};

struct UplinkOptions {
  std::string Name = "tessaro-away";
  // STUN servers that tell the client its outside address for a knock.
  std::vector<network::HostPort> STUNServers;
  base::Duration KeepAlive = std::chrono::seconds(5);
  // A session without an answered ping for this long is given up.
  base::Duration LostAfter = std::chrono::seconds(10);
  base::Duration ProbePerEndpoint = std::chrono::milliseconds(800);
  // Called with each line worth telling the user (from the Uplink's thread).
  std::function<void(const std::string&)> Log;
};

class Uplink {
 public:
  Uplink(profile::PairingPayload link, UplinkOptions opts);
  ~Uplink();
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  void Start();
  // Ends the session (the base station is told) and the thread.
  void Stop();

  // The current session, or null while there is none.
  std::shared_ptr<Connection> Current();
  // Waits up to `timeout` for a session.
  std::shared_ptr<Connection> Await(base::Duration timeout);

  // {"state","baseStation","path","relay","local","rttMs","sessionID","sinceSec","reconnects","lastError"}
  base::Json Status();

  // Bytes the forwards carried, counted by them.
  std::atomic<uint64_t> BytesUp{0};
  std::atomic<uint64_t> BytesDown{0};

 private:
  void run();
  std::shared_ptr<Connection> connect();
  // Holds the session until it is lost or the Uplink stops.
  void hold(const std::shared_ptr<Connection>& conn);
  // Reads the newest advertisement and moves the session to an address of it
  // other than the one in use (the base station's address changed); true
  // once a ping is answered there.
  bool follow(Client& c);
  // A knock from a fresh socket whose outside address STUN told, so that the
  // base station punches towards the client's new path; true once a ping
  // is answered there.
  bool repunch(Client& c);
  void publish(std::shared_ptr<Connection> conn);
  void log(const std::string& line);
  void setError(const std::string& text);

  const profile::PairingPayload link_;
  const UplinkOptions opts_;
  base::ContextPtr stop_;
  base::CancelFunc cancel_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Connection> current_;  // guarded by mu_
  std::string lastError_;                // guarded by mu_
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<uint32_t> rttMillis_{0};
};

}  // namespace tessaro::client
