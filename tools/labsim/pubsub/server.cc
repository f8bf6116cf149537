/*
 * Runs a small publish/subscribe HTTP server with switchable faults: a publish is stored per topic
 * and copied into the queue of each open stream on that topic, and each stream drains its own
 * queue as newline-delimited JSON. Topics, streams, switches and counters share one mutex, and
 * methods ending in Locked expect the caller to hold it. Changes to that state are announced
 * through one condition variable, which wakes held requests, idle streams and WaitFor callers.
 * Start binds and launches the listener thread; Stop first flags the shutdown so that waiting
 * handlers leave, then joins that thread.
 */
#include "server.h"

#include <httplib.h>
#include <time.h>

#include <random>
#include <regex>

#include "base/encoding.h"
#include "base/strings.h"

namespace tessaro::labsim {

namespace {

using Clock = std::chrono::steady_clock;

// ntfy keeps 4096 bytes of text per message; longer ones would become
// attachments, which the relay cannot use, so they are refused here.
constexpr size_t kMaxMessageBytes = 4096;
constexpr size_t kMaxMessagesPerTopic = 500;
// 12 * 3600 = 43200 seconds; it sets both when storeLocked discards a message and the "expires"
// value in its event line.
constexpr int64_t kRetentionSec = 12 * 3600;
constexpr size_t kMessageIDLength = 12;
// An open stream occupies one worker until it ends, and so does a request held by a fault, so this
// caps how many can be in progress while still leaving room for control requests.
constexpr size_t kWorkerThreads = 64;
constexpr time_t kKeepAliveSec = 1;
// How often waiting streams and held requests look at the switches again.
constexpr auto kRecheck = std::chrono::milliseconds(100);
constexpr const char* kTopicChars = "[-_A-Za-z0-9]{1,64}";
constexpr const char* kNDJSON = "application/x-ndjson; charset=utf-8";

// Maps each random byte onto 62 letters and digits; sizeof counts the terminating NUL, hence the
// minus one. Length and alphabet must stay in step with the ID pattern in replayLocked, or clients
// could not resume from an ID they were given.
std::string randomID() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[kMessageIDLength];
  base::RandomBytes(raw);
  std::string id;
  for (uint8_t b : raw) id += alphabet[b % (sizeof(alphabet) - 1)];
  return id;
}

// Spells out the English names itself because HTTP dates must not follow the process locale. 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The body's "code" is the status with two more digits: 429 becomes 42901.
void answerError(httplib::Response& res, int status, const std::string& text) {
  base::Json j = base::Json::object();
  j["code"] = status * 100 + 1;
  j["http"] = status;
  j["error"] = text;
  res.status = status;
  res.set_content(base::DumpJSON(j) + "\n", "application/json");
}

// Request headers may repeat; for a repeated name the last value visited wins.
std::map<std::string, std::string> headerMap(const httplib::Request& req) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : req.headers) m[k] = v;
  return m;
}

// "30s", "10m", "2h", "1d" as seconds.
std::optional<int64_t> parseDuration(const std::string& s) {
  // At least one digit and a unit are needed. "10m" splits into 10 and 'm' and gives 600; a bare
  // "10" is refused here because '0' is no unit.
  if (s.size() < 2) return std::nullopt;
  auto n = base::ParseInt64(std::string_view(s).substr(0, s.size() - 1));
  if (!n || *n < 0) return std::nullopt;
  switch (s.back()) {
    case 's':
      return *n;
    case 'm':
      return *n * 60;
    case 'h':
      return *n * 3600;
    case 'd':
      return *n * 86400;
    default:
      return std::nullopt;
  }
}

}  // namespace

// State of one open stream, guarded by the server's mutex. The handler's callbacks and the
// subscribers_ set share ownership, so it outlives its removal from the set while a callback still
// uses it.
struct PubSubServer::subscriber {
  std::string topic;
  // The server's drop counter as it stood when the stream opened; a difference later means the
  // stream has been cut.
  uint64_t dropGeneration = 0;
  bool opened = false;
  // Kept apart from the queue so that the open event goes out even while stallStreams holds back
  // everything else.
  std::string openLine;
  std::deque<std::string> lines;
  Clock::time_point nextKeepalive;
};

PubSubServer::PubSubServer(Options options) : options_(std::move(options)) {}

PubSubServer::~PubSubServer() { Stop(); }

// An IPv6 host needs brackets before the port: "::1" becomes "[::1]". The port is the one Start
// bound, so call this after Start has succeeded.
std::string PubSubServer::URL() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return std::string(options_.tlsCert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_);
}

// Returns the bound port, which is how a caller who asked for port 0 learns the one the system
// picked. Routes are registered before the listener thread exists, so no request can arrive ahead
// of its handler.
base::Result<int> PubSubServer::Start() {
  if (options_.tlsCert.empty()) {
    http_ = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
    if (!tls->is_valid()) {
      return base::Err(
          base::Errorf("labsim-pubsub: cannot load {} and {}", options_.tlsCert, options_.tlsKey));
    }
    http_ = std::move(tls);
  }
  http_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // An idle kept-alive connection holds its worker this long, and Stop waits
  // for every worker.
  http_->set_keep_alive_timeout(kKeepAliveSec);
  route();
  int port = options_.port == 0 ? http_->bind_to_any_port(options_.host)
                                : (http_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  // Both ways of binding report failure as a value that is not positive, so one test covers them.
  if (port <= 0)
    return base::Err(base::Errorf("labsim-pubsub: cannot bind {}:{}", options_.host, options_.port));
  port_ = port;
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // stop() is ignored until the listener runs, so a Stop right after Start
  // would never end it; this version has no readiness signal to wait on.
  while (!http_->is_running() && listener_.joinable())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void PubSubServer::Stop() {
  {
    // Does nothing before Start or on a second call, which lets the destructor call it
    // unconditionally. The flag and the wake-up come first because held requests and streams would
    // otherwise keep their workers busy and the join would wait on them.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || !http_) return;
    stopping_ = true;
    changedLocked();
  }
  // Called without the mutex, since handlers still finishing need it to see the flag and clean up.
  http_->stop();
  if (listener_.joinable()) listener_.join();
}

// Wakes all waiters, not one, because they wait for different things: a lifted fault, a queued
// line or a counter value.
void PubSubServer::changedLocked() { changed_.notify_all(); }

// The skew moves the Date header, message times, expiry and "since" durations together, so clients
// see one consistently wrong clock. The publishedAtMs statistics read the system clock directly
// and stay unskewed.
int64_t PubSubServer::serverNowLocked() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         faults_.clockSkewSec;
}

// Compares the whole header with "Basic " plus the Base64 of the configured user:password text;
// with no such text configured, every request passes.
bool PubSubServer::authorized(const httplib::Request& req) const {
  if (options_.auth.empty()) return true;
  return req.get_header_value("Authorization") ==
         "Basic " + base::Base64StdEncode(base::AsBytes(options_.auth));
}

void PubSubServer::route() {
  // Takes the mutex after the route's handler has run, so a handler must not return still holding
  // it.
  http_->set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!faults_.omitDate) res.set_header("Date", httpDate(serverNowLocked()));
  });
  // Registered ahead of the topic routes because httplib takes the first match: POST /_labsim/drop
  // also fits the publish pattern and would otherwise be stored under the topic "drop".
  auto control = [this](const httplib::Request& req, httplib::Response& res) {
    handleControl(req, res, req.matches[1]);
  };
  http_->Get("/_labsim/(stats|faults)", control);
  http_->Post("/_labsim/(faults|drop|inject)", control);
  // Any path prefix is accepted and ignored; only the last topic segment counts, so /a/b/news/json
  // subscribes to "news".
  std::string topic = kTopicChars;
  http_->Get("/(?:.*/)?(" + topic + ")/json", [this](const httplib::Request& req, httplib::Response& res) {
    handleSubscribe(req, res, req.matches[1]);
  });
  auto publish = [this](const httplib::Request& req, httplib::Response& res) {
    handlePublish(req, res, req.matches[1]);
  };
  http_->Post("/(?:.*/)?(" + topic + ")", publish);
  http_->Put("/(?:.*/)?(" + topic + ")", publish);
}

// Blocks the request while the given switch is on, and gives up when the server stops. It locks
// the mutex itself, so callers must not hold it; the wait releases it, which lets SetFaults change
// the switch meanwhile.
void PubSubServer::holdWhile(const std::function<bool(const Faults&)>& fault) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_ && fault(faults_)) changed_.wait_for(lock, kRecheck);
}

// Appends the message, trims the topic, then queues one prepared line on each matching stream.
// Trimming happens only here: the 501st message pushes out the oldest, and so does an age above
// 43200 seconds measured against the new message. The new message itself is never old enough to be
// dropped.
PubSubServer::message PubSubServer::storeLocked(const std::string& topic, const std::string& text) {
  message m{randomID(), serverNowLocked(), text};
  auto& list = topics_[topic];
  list.push_back(m);
  while (list.size() > kMaxMessagesPerTopic ||
         (!list.empty() && list.front().time < m.time - kRetentionSec)) {
    list.pop_front();
  }
  stats_.published++;
  stats_.publishedAtMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::string line = eventLineLocked("message", topic, &m);
  for (const auto& sub : subscribers_) {
    if (sub->topic == topic) sub->lines.push_back(line);
  }
  changedLocked();
  return m;
}

// Without a message it builds a control event such as "open" or "keepalive", with a fresh ID, the
// current time and neither "expires" nor "message".
std::string PubSubServer::eventLineLocked(const std::string& event, const std::string& topic,
                                          const message* m) const {
  base::Json j = base::Json::object();
  j["id"] = m ? m->id : randomID();
  j["time"] = m ? m->time : serverNowLocked();
  if (m) j["expires"] = m->time + kRetentionSec;
  j["event"] = event;
  j["topic"] = topic;
  if (m) j["message"] = m->text;
  return base::DumpJSON(j) + "\n";
}

// Picks the stored messages for a "since" value, oldest first. The forms are tried in order:
// keyword, Unix time, duration, message ID. Only a value that fits none of them sets badSince.
std::vector<PubSubServer::message> PubSubServer::replayLocked(const std::string& topic,
                                                              const std::string& since,
                                                              bool& badSince) const {
  badSince = false;
  std::vector<message> out;
  auto it = topics_.find(topic);
  if (since.empty() || since == "none") return out;
  // Lets list be a reference in both cases, so an unknown topic acts like an empty one without
  // copying the history.
  const std::deque<message> empty;
  const auto& list = it == topics_.end() ? empty : it->second;
  if (since == "all") return {list.begin(), list.end()};
  if (since == "latest") {
    if (!list.empty()) out.push_back(list.back());
    return out;
  }
  std::optional<int64_t> from;
  if (auto ts = base::ParseInt64(since)) {
    from = *ts;
  } else if (auto d = parseDuration(since)) {
    // With the server clock at 1000000, "10m" gives 999400, and a message stamped exactly 999400
    // is included.
    from = serverNowLocked() - *d;
  }
  if (from) {
    for (const auto& m : list) {
      if (m.time >= *from) out.push_back(m);
    }
    return out;
  }
  if (!std::regex_match(since, std::regex("[A-Za-z0-9]{12}"))) {
    badSince = true;
    return out;
  }
  // The test comes before the flag is set, so the named message itself is left out and replay
  // starts with the next one. A well-formed ID that is no longer stored yields nothing rather than
  // an error.
  bool after = false;
  for (const auto& m : list) {
    if (after) out.push_back(m);
    if (m.id == since) after = true;
  }
  return out;
}

void PubSubServer::handlePublish(const httplib::Request& req, httplib::Response& res,
                                 const std::string& topic) {
  {
    // Counted before the stall and the authorization check, so WaitFor can observe a request that
    // is still held or will be refused.
    std::lock_guard<std::mutex> lock(mu_);
    stats_.publishRequests++;
    stats_.lastPublishHeaders = headerMap(req);
    stats_.lastPublishTopic = topic;
    changedLocked();
  }
  holdWhile([](const Faults& f) { return f.stallPublish; });
  if (!authorized(req)) return answerError(res, 401, "unauthorized");
  // Locked afresh after the hold, so the switches and the stop flag are read as they stand now,
  // not as they were on arrival.
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return answerError(res, 503, "shutting down");
  if (faults_.publishStatus != 0) {
    return answerError(res, faults_.publishStatus, faults_.publishStatus == 429 ? "limit reached" : "fault");
  }
  // The redirect target carries "moved", so the follow-up request skips this branch and is stored
  // instead of looping: /news leads to /news?moved=1.
  if (faults_.publishRedirect != 0 && !req.has_param("moved")) {
    res.status = faults_.publishRedirect;
    res.set_header("Location", "/" + topic + "?moved=1");
    return;
  }
  // Exactly 4096 bytes are accepted; 4097 are refused.
  if (req.body.size() > kMaxMessageBytes) return answerError(res, 413, "message too large");
  message m = storeLocked(topic, req.body);
  // The publisher gets the same ID and time that subscribers receive.
  std::string line = eventLineLocked("message", topic, &m);
  res.set_content(line, "application/json");
}

void PubSubServer::handleSubscribe(const httplib::Request& req, httplib::Response& res,
                                   const std::string& topic) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stats_.subscriptions++;
    stats_.subscribeTimes.push_back(Clock::now());
    stats_.lastSubscribeHeaders = headerMap(req);
    stats_.lastSubscribeSince = req.get_param_value("since");
    changedLocked();
  }
  holdWhile([](const Faults& f) { return f.hangStreams; });
  if (!authorized(req)) return answerError(res, 401, "unauthorized");
  bool poll = req.get_param_value("poll") == "1";
  std::string since = req.get_param_value("since");
  // A poll without "since" returns the stored history, whereas a stream without it starts with new
  // messages only.
  if (poll && since.empty()) since = "all";

  auto sub = std::make_shared<subscriber>();
  {
    // Replay and registration happen under one lock. If it were released between them, a message
    // published in the gap would be in neither the replay nor the queue.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return answerError(res, 503, "shutting down");
    if (faults_.subscribeStatus != 0) {
      return answerError(res, faults_.subscribeStatus,
                         faults_.subscribeStatus == 429 ? "limit reached" : "fault");
    }
    bool bad = false;
    auto replay = replayLocked(topic, since, bad);
    if (bad) return answerError(res, 400, "invalid since parameter");
    if (poll) {
      std::string body;
      for (const auto& m : replay) body += eventLineLocked("message", topic, &m);
      res.set_content(body, kNDJSON);
      return;
    }
    sub->topic = topic;
    sub->dropGeneration = dropGeneration_;
    sub->openLine = eventLineLocked("open", topic, nullptr);
    // Queued ahead of the replay, so the client meets the overlong line right after the open
    // event.
    if (faults_.overlongLine > 0) sub->lines.push_back(std::string(faults_.overlongLine, 'x') + "\n");
    for (const auto& m : replay) sub->lines.push_back(eventLineLocked("message", topic, &m));
    sub->nextKeepalive = Clock::now() + options_.keepalive;
    subscribers_.insert(sub);
    stats_.streamsOpened++;
    stats_.activeStreams++;
    changedLocked();
  }

  // httplib calls the provider again after each true return; one call sends one batch, and false
  // ends the stream.
  res.set_chunked_content_provider(
      kNDJSON,
      [this, sub](size_t, httplib::DataSink& sink) -> bool {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
          // A cut stream ends without its closing chunk, like a dropped
          // connection.
          if (stopping_ || sub->dropGeneration != dropGeneration_) return false;
          std::string out;
          if (!sub->opened) {
            sub->opened = true;
            out = sub->openLine;
          } else if (faults_.stallStreams) {
            // Lines keep queueing while stalled and no keepalive is sent; once the switch is off,
            // the backlog goes out in one write.
            changed_.wait_for(lock, kRecheck);
            continue;
          } else if (!sub->lines.empty()) {
            while (!sub->lines.empty()) {
              out += sub->lines.front();
              sub->lines.pop_front();
            }
          } else if (Clock::now() >= sub->nextKeepalive) {
            out = eventLineLocked("keepalive", sub->topic, nullptr);
          } else {
            // Wakes for a change, the keepalive deadline or the recheck interval, whichever comes
            // first.
            changed_.wait_until(lock, std::min(sub->nextKeepalive, Clock::now() + kRecheck));
            continue;
          }
          // Any output postpones the keepalive, so it appears only after a full interval of
          // silence.
          sub->nextKeepalive = Clock::now() + options_.keepalive;
          // Writing can block on a slow client, and holding the mutex through it would freeze
          // every other request.
          lock.unlock();
          return sink.write(out.data(), out.size());
        }
      },
      [this, sub](bool) {
        // Runs when httplib is finished with the response, however the stream ended. Erasing the
        // entry stops storeLocked from queueing lines nobody will read.
        std::lock_guard<std::mutex> lock(mu_);
        subscribers_.erase(sub);
        stats_.activeStreams--;
        changedLocked();
      });
}

void PubSubServer::handleControl(const httplib::Request& req, httplib::Response& res,
                                 const std::string& action) {
  // The methods called from here lock the mutex themselves, so this handler must not hold it.
  if (action == "stats") {
    Stats s = GetStats();
    base::Json j = base::Json::object();
    j["publishRequests"] = s.publishRequests;
    j["published"] = s.published;
    j["publishedAtMs"] = base::ArrayOf(s.publishedAtMs);
    j["subscriptions"] = s.subscriptions;
    j["streamsOpened"] = s.streamsOpened;
    j["activeStreams"] = s.activeStreams;
    j["lastPublishTopic"] = s.lastPublishTopic;
    return res.set_content(base::DumpJSON(j) + "\n", "application/json");
  }
  if (action == "faults" && req.method == "GET") {
    return res.set_content(base::DumpJSON(FaultsToJSON(GetFaults())) + "\n", "application/json");
  }
  if (action == "drop") {
    DropStreams();
    return res.set_content("{}\n", "application/json");
  }
  // Only inject and POST faults get this far; the other actions need no body.
  auto body = base::ParseJSON(req.body);
  if (!body) return answerError(res, 400, body.error().Message());
  if (action == "inject") {
    auto topic = base::GetString(*body, "topic");
    auto line = base::GetString(*body, "line");
    if (!line) return answerError(res, 400, "inject needs a line");
    // Without a topic the line goes to every open stream.
    InjectLine(topic.value_or(""), *line);
    return res.set_content("{}\n", "application/json");
  }
  // The body is applied on top of the current switches, so {"publishStatus": 503} leaves the rest
  // alone. The reply shows the complete resulting set.
  auto f = FaultsFromJSON(*body, GetFaults());
  if (!f) return answerError(res, 400, f.error().Message());
  SetFaults(*f);
  res.set_content(base::DumpJSON(FaultsToJSON(*f)) + "\n", "application/json");
}

PubSubServer::Faults PubSubServer::GetFaults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

void PubSubServer::SetFaults(const Faults& f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = f;
  changedLocked();
}

void PubSubServer::DropStreams() {
  std::lock_guard<std::mutex> lock(mu_);
  // A counter rather than a flag: streams opened at 4 end once it reads 5, while a client that
  // reconnects records 5 and stays connected. Lines still queued on a cut stream are lost.
  dropGeneration_++;
  changedLocked();
}

// Sends the text as it is, apart from the added newline. It is not stored, so later subscribers
// and replays never see it.
void PubSubServer::InjectLine(const std::string& topic, const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& sub : subscribers_) {
    if (topic.empty() || sub->topic == topic) sub->lines.push_back(line + "\n");
  }
  changedLocked();
}

// Publishes without a request: the size limit, faults and authorization do not apply, and
// "published" rises while "publishRequests" does not.
void PubSubServer::Store(const std::string& topic, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  storeLocked(topic, text);
}

std::vector<std::string> PubSubServer::Messages(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  if (auto it = topics_.find(topic); it != topics_.end()) {
    for (const auto& m : it->second) out.push_back(m.text);
  }
  return out;
}

PubSubServer::Stats PubSubServer::GetStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

// The predicate is tested at once and again after each change; false means it still failed at the
// timeout. It runs with the mutex held, so it must not call the server's locking methods.
bool PubSubServer::WaitFor(const std::function<bool(const Stats&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(stats_); });
}

// Uses the key names FaultsFromJSON accepts, so this output can be edited and posted back.
base::Json PubSubServer::FaultsToJSON(const Faults& f) {
  base::Json j = base::Json::object();
  j["publishStatus"] = f.publishStatus;
  j["subscribeStatus"] = f.subscribeStatus;
  j["stallPublish"] = f.stallPublish;
  j["stallStreams"] = f.stallStreams;
  j["hangStreams"] = f.hangStreams;
  j["overlongLine"] = f.overlongLine;
  j["clockSkewSec"] = f.clockSkewSec;
  j["omitDate"] = f.omitDate;
  return j;
}

// Changes its own copy of the switches and returns it only if every key passes, so a bad entry
// leaves the caller's set untouched.
base::Result<PubSubServer::Faults> PubSubServer::FaultsFromJSON(const base::Json& j, Faults f) {
  if (!j.is_object()) return base::Err("faults must be a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const base::Json& v = it.value();
    // Types are checked before any value is read, because reading a JSON value as the wrong type
    // throws.
    bool isInt = v.is_number_integer();
    if ((k == "publishStatus" || k == "subscribeStatus" || k == "clockSkewSec" || k == "overlongLine") &&
        !isInt) {
      return base::Err(base::Errorf("{} must be an integer", k));
    }
    if ((k == "stallPublish" || k == "stallStreams" || k == "hangStreams" || k == "omitDate") &&
        !v.is_boolean()) {
      return base::Err(base::Errorf("{} must be true or false", k));
    }
    if (k == "publishStatus" || k == "subscribeStatus") {
      int64_t code = v.get<int64_t>();
      // 0 is allowed beside real status codes because it switches the fault off.
      if (code != 0 && (code < 100 || code > 599))
        return base::Err(base::Errorf("{} must be 0 or 100..599", k));
      (k == "publishStatus" ? f.publishStatus : f.subscribeStatus) = int(code);
    } else if (k == "clockSkewSec") {
      f.clockSkewSec = v.get<int64_t>();
    } else if (k == "overlongLine") {
      // Tested as a signed number first; converted straight to size_t, -1 would become an enormous
      // length.
      if (v.get<int64_t>() < 0) return base::Err("overlongLine must not be negative");
      f.overlongLine = v.get<size_t>();
    } else if (k == "stallPublish") {
      f.stallPublish = v.get<bool>();
    } else if (k == "stallStreams") {
      f.stallStreams = v.get<bool>();
    } else if (k == "hangStreams") {
      f.hangStreams = v.get<bool>();
    } else if (k == "omitDate") {
      f.omitDate = v.get<bool>();
    } else {
      // Refusing unknown keys makes a misspelled switch show up as an error instead of a fault
      // that silently never happens.
      return base::Err(base::Errorf("unknown fault {}", base::Quote(k)));
    }
  }
  return f;
}

}  // namespace tessaro::labsim
