// A publish/subscribe server of the ntfy kind for tests, as far as the
// relay's signaling uses one: POST base/topic stores a message, GET
// base/topic/json streams newline-delimited JSON events ("open" first, then
// replayed and new "message" events, "keepalive" every few seconds); poll=1
// answers with the stored messages and closes. Every answer carries a Date
// header. Fault switches make it refuse with a status, stall publishes or
// streams, never answer a subscription, send an over-long line, or run its
// clock off. It keeps its messages in memory only.
//
// All public calls are thread-safe. It binds where told (loopback unless a
// lab namespace gives it another address) and never connects anywhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tessaro::labsim {

class PubSubServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::chrono::milliseconds keepalive{5000};
    // "user:password" that every topic request must present as Basic
    // authorization; empty lets everyone in.
    std::string auth;
    // PEM files of a certificate chain and its key: serve HTTPS instead.
    std::string tlsCert, tlsKey;
  };

  // Misbehaviour on demand; a default value means none.
  struct Faults {
    int publishStatus = 0;      // answer publishes with this status instead
    int subscribeStatus = 0;    // answer subscriptions with this status instead
    bool stallPublish = false;  // hold publishes unanswered
    bool stallStreams = false;  // after "open", send nothing more (no messages, no keepalives)
    bool hangStreams = false;   // never answer a subscription at all
    size_t overlongLine = 0;    // after "open", first send one line of this many bytes
    int64_t clockSkewSec = 0;   // added to the server's clock
    bool omitDate = false;      // leave the Date header out
    // Answer publishes with this redirect status, to the same topic with
    // "?moved=1" (which is then served normally).
    int publishRedirect = 0;
  };

  struct Stats {
    int64_t publishRequests = 0;  // every POST or PUT to a topic
    int64_t published = 0;        // messages stored
    int64_t subscriptions = 0;    // every GET of a topic stream
    int64_t streamsOpened = 0;    // subscriptions that became streams
    int64_t activeStreams = 0;
    std::vector<std::chrono::steady_clock::time_point> subscribeTimes;  // arrival of each GET
    std::vector<int64_t> publishedAtMs;  // when each message was stored, Unix milliseconds
    std::map<std::string, std::string> lastPublishHeaders;
    std::map<std::string, std::string> lastSubscribeHeaders;
    std::string lastSubscribeSince;  // the "since" parameter as given
    std::string lastPublishTopic;
  };

  explicit PubSubServer(Options options);
  ~PubSubServer();
  PubSubServer(const PubSubServer&) = delete;
  PubSubServer& operator=(const PubSubServer&) = delete;

  // Binds and starts serving; returns the port.
  base::Result<int> Start();
  // Ends every stream and request and stops; idempotent.
  void Stop();
  int Port() const { return port_; }
  std::string URL() const;

  Faults GetFaults() const;
  void SetFaults(const Faults& f);
  // Cuts every open stream (without a proper end), as a failing server would.
  void DropStreams();
  // Sends a raw line to every open stream of the topic ("" for all topics).
  void InjectLine(const std::string& topic, const std::string& line);
  // Stores a message as a publish would (without the HTTP request).
  void Store(const std::string& topic, const std::string& message);
  std::vector<std::string> Messages(const std::string& topic) const;

  Stats GetStats() const;
  // Waits until pred(stats) holds or the time-out passes; the result of pred.
  bool WaitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const;

  // Faults in JSON form (the keys of the control endpoint) and back.
  static base::Json FaultsToJSON(const Faults& f);
  static base::Result<Faults> FaultsFromJSON(const base::Json& j, Faults base);

 private:
  struct message {
    std::string id;
    int64_t time = 0;  // server clock, Unix seconds
    std::string text;
  };
  struct subscriber;

  void route();
  void handlePublish(const httplib::Request& req, httplib::Response& res, const std::string& topic);
  void handleSubscribe(const httplib::Request& req, httplib::Response& res, const std::string& topic);
  void handleControl(const httplib::Request& req, httplib::Response& res, const std::string& action);
  bool authorized(const httplib::Request& req) const;
  int64_t serverNowLocked() const;
  std::string eventLineLocked(const std::string& event, const std::string& topic, const message* m) const;
  std::vector<message> replayLocked(const std::string& topic, const std::string& since, bool& badSince) const;
  message storeLocked(const std::string& topic, const std::string& text);
  // Waits while a fault holds, until it clears or the server stops.
  void holdWhile(const std::function<bool(const Faults&)>& fault);
  void changedLocked();

  const Options options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  uint64_t dropGeneration_ = 0;
  Faults faults_;
  Stats stats_;
  std::map<std::string, std::deque<message>> topics_;
  std::set<std::shared_ptr<subscriber>> subscribers_;
};

}  // namespace tessaro::labsim
