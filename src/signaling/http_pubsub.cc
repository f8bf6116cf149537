#include "signaling/http_pubsub.h"

#include <curl/curl.h>

#include <condition_variable>
#include <thread>

#include "base/strings.h"
#include "base/task_group.h"
#include "profile/signal_url.h"
#include "profile/url.h"
#include "signaling/envelope.h"
#include "signaling/http_date.h"

namespace tessaro::signaling {

namespace {

// Limit for bodies whose content is not needed: the answer to a publication and the refusal of a
// stream.
constexpr size_t kDiscardBodyBytes = 4096;

constexpr const char* kStatusReady = "跨平台信令就绪 ({})";
constexpr const char* kStatusStandby = "加密信令实时待命 ({})";
constexpr const char* kStatusReconnecting = "跨平台信令重连中 ({})";
constexpr const char* kStatusUnreachable = "跨平台信令不可达 ({})";
constexpr const char* kStatusRateLimited = "信令限流退避中 ({})";
constexpr const char* kStatusInvalid = "跨平台信令配置无效";
constexpr const char* kErrRateLimited = "信令返回限流 (429)";
constexpr const char* kErrPublishFailed = "信令发布失败 HTTP {}";
constexpr const char* kErrPublishRedirected =
    "信令发布失败 HTTP {}：服务器要求跳转到 {}，发布不能改为 GET，请改用跳转后的地址";
constexpr const char* kErrPublishRedirectLoop = "信令发布失败：跳转次数过多";

constexpr int kStatusOK = 200;
constexpr int kStatusTooManyRequests = 429;
constexpr int kStatusTemporaryRedirect = 307;
constexpr int kStatusPermanentRedirect = 308;
constexpr int kMaxPublishRedirects = 5;
// Consecutive failed publications (rate limiting aside) that start a cooldown.
constexpr int kFailuresBeforeCooldown = 3;
// Consecutive stream attempts without any HTTP answer (no connection, no
// TLS, no name) after which the server counts as unreachable.
constexpr int kUnansweredBeforeUnreachable = 2;

// Ends a stream connection (by cancelling its context) when no line has
// arrived for the idle limit. Armed from the start of the request, so a
// server that accepts and then never answers is left as well.
class idleWatchdog {
 public:
  idleWatchdog(base::Duration idle, base::CancelFunc fire)
      : idle_(idle), fire_(std::move(fire)), deadline_(base::Clock::now() + idle) {
    // The thread starts in the constructor body, when the other members are initialised, because
    // run reads them at once.
    thread_ = std::thread([this] { run(); });
  }
  // stopped_ changes under the mutex, so run cannot miss it between its test and its wait. The
  // join ensures that fire_ is neither running nor still to come once the object is gone.
  ~idleWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Needs no notify, since the deadline only moves later. run wakes at the old deadline, sees the
  // new one ahead and waits again: with a limit of 60 s and a line after 50 s, it wakes at 60 s
  // and sleeps on until 110 s.
  void Rearm() {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = base::Clock::now() + idle_;
  }

 private:
  void run() {
    base::SetThreadName("signal-idle");
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      if (base::Clock::now() >= deadline_) {
        // Fires at most once, and with the mutex released so that Rearm is not held up while the
        // cancellation runs.
        lock.unlock();
        fire_();
        return;
      }
      cv_.wait_until(lock, deadline_);
    }
  }

  const base::Duration idle_;
  const base::CancelFunc fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Clock::time_point deadline_;
  bool stopped_ = false;
  std::thread thread_;
};

// The absolute URL of a redirect's Location; nullopt when it does not parse
// or would leave HTTPS for plain HTTP.
std::optional<std::string> redirectTarget(const std::string& from, const std::string& location) {
  if (location.empty()) return std::nullopt;
  CURLU* u = curl_url();
  std::optional<std::string> out;
  // Setting a second URL on the same handle resolves it against the first, so a relative Location
  // such as "/y" keeps the scheme and host of `from`.
  if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  // Only the step down from HTTPS is refused; a server reached over plain HTTP may redirect to
  // either scheme. Both URLs are lower-cased for the test because schemes ignore letter case.
  if (out && base::HasPrefix(base::ToLowerASCII(from), "https:") &&
      !base::HasPrefix(base::ToLowerASCII(*out), "https:")) {
    return std::nullopt;
  }
  return out;
}

// Scheme, host and port of a URL.
std::string originOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* s = nullptr;
      // CURLU_DEFAULT_PORT supplies the scheme's port when none is written, so an HTTPS URL
      // without a port has the same origin as one with :443.
      if (curl_url_get(u, part, &s, CURLU_DEFAULT_PORT) == CURLUE_OK && s) {
        out += base::ToLowerASCII(s);
        curl_free(s);
      }
      // Added even when a part is missing, so that neighbouring parts cannot run together and make
      // two different origins look equal.
      out += '|';
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool sameOrigin(const std::string& a, const std::string& b) { return originOf(a) == originOf(b); }

}  // namespace

// The label is built from the member displayHost_, as the parameter has already been moved from;
// displayHost_ must therefore be declared before statusLabel_. The stream client gets zero where
// the short one gets the publish timeout, because a stream is meant to stay open and the idle
// watchdog ends a silent one.
HTTPPubSubTransport::HTTPPubSubTransport(std::string cleanBaseURL, std::string displayHost,
                                         std::string authHeader, const TransportTimings& timings)
    : cleanBaseURL_(std::move(cleanBaseURL)),
      displayHost_(std::move(displayHost)),
      authHeader_(std::move(authHeader)),
      timings_(timings),
      shortClient_(network::NewHTTPTransport(), timings.publishTimeout),
      streamClient_(network::NewHTTPTransport(), base::Duration::zero()),
      statusLabel_(fmt::format(kStatusReady, displayHost_)) {}

base::Result<std::shared_ptr<HTTPPubSubTransport>> HTTPPubSubTransport::New(std::string_view url,
                                                                            const TransportTimings& timings) {
  auto urls = profile::NormalizeSignalURLs(url);
  if (!urls) return base::Err(urls.error());
  if (urls->Disabled || urls->URLs.empty()) return base::Err(ErrTransportDisabled);
  if (urls->URLs.size() > 1) return base::Err("signaling: one server transport takes a single URL");
  auto parsed = profile::ParseURL(urls->URLs.front());
  if (!parsed) return base::Err(parsed.error());
  std::string auth;
  // Credentials move out of the URL into a Basic header, so neither the request URLs nor the
  // display name carry them. A missing password counts as empty: user "u" is encoded as "u:".
  if (parsed->User) {
    std::string pair = parsed->User->Username + ":" + parsed->User->Password.value_or("");
    auth = "Basic " + base::Base64StdEncode(base::AsBytes(pair));
    parsed->User.reset();
  }
  // Trailing slashes are dropped from this text because the request URLs append "/" and the topic
  // themselves.
  std::string clean = parsed->String();
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  std::string display = profile::DisplaySignalHost(clean);
  return std::make_shared<HTTPPubSubTransport>(std::move(clean), std::move(display), std::move(auth),
                                               timings);
}

base::Result<std::shared_ptr<HTTPPubSubTransport>> NewHTTPPubSubTransport(std::string_view url,
                                                                          const TransportTimings& timings) {
  return HTTPPubSubTransport::New(url, timings);
}

base::Result<HostAdvertisement> HTTPPubSubTransport::FetchHostAdvertisement(const base::ContextPtr&,
                                                                            std::string_view,
                                                                            base::ByteView) {
  return base::Err(ErrPhoneSideOnly);
}

base::Result<KnockPayload> HTTPPubSubTransport::FetchKnock(const base::ContextPtr&, std::string_view,
                                                           base::ByteView) {
  return base::Err(ErrPhoneSideOnly);
}

base::Status HTTPPubSubTransport::SendKnock(const base::ContextPtr&, const KnockPayload&, std::string_view,
                                            base::ByteView) {
  return base::Err(ErrPhoneSideOnly);
}

// The secret both names the topic and seals the body. The random nonce makes the body differ on
// each call, even for an unchanged advertisement. A failure to derive or seal returns before any
// request and does not count towards the cooldown.
base::Status HTTPPubSubTransport::PublishHostAdvertisement(const base::ContextPtr& ctx,
                                                           const HostAdvertisement& ad,
                                                           base::ByteView secret) {
  auto topic = ChannelTopic(ad.RelayID, secret, kPurposeHost);
  if (!topic) return base::Err(topic.error());
  auto body = SealEnvelopeBase64URL(ad, secret);
  if (!body) return base::Err(body.error());
  return PublishToTopic(ctx, *topic, std::move(*body));
}

// Authorization is present only when the configured URL carried credentials. PublishToTopic
// removes it by this exact name on a redirect to another origin, so the spelling must match there.
std::vector<network::HTTPHeader> HTTPPubSubTransport::commonHeaders() const {
  std::vector<network::HTTPHeader> h;
  h.push_back({"User-Agent", std::string(kUserAgent)});
  if (!authHeader_.empty()) h.push_back({"Authorization", authHeader_});
  return h;
}

base::Status HTTPPubSubTransport::PublishToTopic(const base::ContextPtr& ctx, std::string_view topic,
                                                 std::string body) {
  network::HTTPRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/{}", cleanBaseURL_, topic);
  req.body = std::move(body);
  req.maxBody = kDiscardBodyBytes;
  req.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache", "yes"}};
  for (auto& h : commonHeaders()) req.headers.push_back(std::move(h));
  // A redirect is followed only when it keeps the method and the body (307,
  // 308): a POST turned into a GET would read the server's web page as a
  // success while nothing was published.
  req.followRedirects = false;
  auto resp = shortClient_.Do(*ctx, req);
  for (int hops = 0;
       resp && (resp->status == kStatusTemporaryRedirect || resp->status == kStatusPermanentRedirect);
       hops++) {
    auto next = redirectTarget(req.url, resp->Header("Location"));
    if (!next || hops == kMaxPublishRedirects) {
      noteFailure();
      tellOutcome(true, false, resp->status, network::RequestFailure::Other);
      return base::Err(hops == kMaxPublishRedirects ? std::string(kErrPublishRedirectLoop)
                                                    : fmt::format(kErrPublishFailed, resp->status));
    }
    // Credentials go only to the server they were given for.
    if (!sameOrigin(req.url, *next)) {
      std::erase_if(req.headers, [](const network::HTTPHeader& h) { return h.name == "Authorization"; });
    }
    req.url = *next;
    resp = shortClient_.Do(*ctx, req);
  }
  if (!resp) {
    noteFailure();
    // A publication cut short by the relay's own stop says nothing of the server.
    if (!ctx->IsDone()) tellOutcome(true, false, 0, network::ClassifyRequestFailure(resp.error()));
    return base::Err(resp.error());
  }
  if (resp->status >= 300 && resp->status <= 399) {
    noteFailure();
    tellOutcome(true, false, resp->status, network::RequestFailure::Other);
    return base::Err(fmt::format(kErrPublishRedirected, resp->status, resp->Header("Location")));
  }
  recordServerDateHeader(*resp);
  if (resp->status == kStatusTooManyRequests) {
    noteRateLimited();
    setStatus(fmt::format(kStatusRateLimited, displayHost_));
    tellOutcome(true, false, resp->status, network::RequestFailure::Other);
    return base::Err(kErrRateLimited);
  }
  if (resp->status >= 200 && resp->status <= 299) {
    noteSuccess();
    tellOutcome(true, true, resp->status, network::RequestFailure::Other);
    return base::Ok();
  }
  noteFailure();
  tellOutcome(true, false, resp->status, network::RequestFailure::Other);
  return base::Err(fmt::format(kErrPublishFailed, resp->status));
}

HTTPPubSubTransport::StreamResult HTTPPubSubTransport::ReadTopic(const base::ContextPtr& ctx,
                                                                 std::string_view topic,
                                                                 std::string_view query,
                                                                 const EventHandler& onEvent) {
  StreamResult result;
  auto [connCtx, connCancel] = base::WithCancel(ctx);
  idleWatchdog watchdog(timings_.streamIdle, connCancel);
  LineSplitter lines(kStreamInitialBuffer, kStreamMaxLine);
  bool stoppedByUs = false;
  size_t discarded = 0;

  auto onLine = [&](std::string_view raw) {
    watchdog.Rearm();
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) return true;
    auto ev = DecodeEventLine(line);
    if (!ev) return true;
    if (ev->Event != kEventOpen && ev->Event != kEventMessage && ev->Event != kEventKeepalive) return true;
    // A message may be one the server kept and replays with its original
    // time (since=30s): only open and keepalive events tell the time now.
    if (ev->Time > 0 && ev->Event != kEventMessage) recordServerTime(ev->Time);
    result.handledEvent = true;
    if (!onEvent(*ev)) {
      stoppedByUs = true;
      return false;
    }
    return true;
  };

  network::HTTPRequest req;
  req.method = "GET";
  req.url = fmt::format("{}/{}/json", cleanBaseURL_, topic);
  if (!query.empty()) req.url += fmt::format("?{}", query);
  req.headers = {{"Accept", "application/x-ndjson, application/json"}, {"Cache-Control", "no-cache"}};
  for (auto& h : commonHeaders()) req.headers.push_back(std::move(h));
  req.onHead = [&](const network::HTTPResponse& head) {
    result.status = head.status;
    recordServerDateHeader(head);
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    if (result.status != kStatusOK) {
      // Read a little of a refusal so the connection may be reused, no more.
      discarded += chunk.size();
      return discarded < kDiscardBodyBytes;
    }
    if (!lines.Feed(chunk, onLine)) {
      stoppedByUs = true;
      return false;
    }
    return true;
  };
  auto resp = streamClient_.Do(*connCtx, req);
  if (!resp && result.status == 0) {
    // The idle limit ends a request that never got an answer through the
    // connection's own context: that too is no answer.
    return StreamResult{0, false, true, network::ClassifyRequestFailure(resp.error())};
  }
  result.failed = !resp && !stoppedByUs;
  if (resp && result.status == 0) result.status = resp->status;
  if (resp && result.status == kStatusOK && !stoppedByUs) lines.Finish(onLine);
  if (result.status != kStatusOK) result.handledEvent = false;
  return result;
}

HTTPPubSubTransport::StreamResult HTTPPubSubTransport::consumeKnockStream(const base::ContextPtr& ctx,
                                                                          std::string_view topic,
                                                                          base::ByteView secret,
                                                                          const KnockCallback& onKnock,
                                                                          bool afterFailure) {
  return ReadTopic(ctx, topic, kKnockStreamQuery, [&](const EventLine& ev) {
    if (ev.Event == kEventOpen) {
      setStatus(fmt::format(kStatusStandby, displayHost_));
      tellOutcome(false, true, kStatusOK, network::RequestFailure::Other);
      // The server may have restarted and lost what it kept: the owner
      // publishes again.
      if (afterFailure) {
        std::function<void()> hook;
        {
          std::lock_guard<std::mutex> lock(mu_);
          hook = onRestored_;
        }
        if (hook) hook();
      }
    } else if (ev.Event == kEventMessage && !ev.Message.empty()) {
      // Strangers' messages and knocks sealed for another relay do not
      // open; they are dropped without a word.
      auto knock = OpenEnvelopeBase64URL<KnockPayload>(ev.Message, secret);
      if (knock) onKnock(*knock);
    }
    return true;
  });
}

void HTTPPubSubTransport::WatchKnocks(const base::ContextPtr& ctx, std::string_view relayID,
                                      base::ByteView secret, const KnockCallback& onKnock) {
  auto topic = ChannelTopic(relayID, secret, kPurposeKnock);
  if (!topic) {
    setStatus(kStatusInvalid);
    return;
  }
  base::Duration backoff = timings_.backoffStart;
  int unanswered = 0;
  bool failedBefore = false;
  while (!ctx->IsDone()) {
    auto started = base::Clock::now();
    StreamResult r = consumeKnockStream(ctx, *topic, secret, onKnock, failedBefore);
    failedBefore = r.failed || !r.handledEvent;
    if (ctx->IsDone()) return;
    if (r.handledEvent && base::Clock::now() - started >= timings_.goodConnection) {
      if (ctx->WaitFor(timings_.reconnectAfterGood)) return;
      backoff = timings_.backoffStart;
      continue;
    }
    if (r.status != kStatusOK) tellOutcome(false, false, r.status, r.failure);
    unanswered = r.status == 0 ? unanswered + 1 : 0;
    if (r.status == kStatusTooManyRequests) {
      backoff = std::max(backoff, timings_.rateLimitedBackoff);
      setStatus(fmt::format(kStatusRateLimited, displayHost_));
    } else if (unanswered >= kUnansweredBeforeUnreachable) {
      setStatus(fmt::format(kStatusUnreachable, displayHost_));
    } else {
      setStatus(fmt::format(kStatusReconnecting, displayHost_));
    }
    if (ctx->WaitFor(backoff)) return;
    backoff = std::min(backoff * 2, timings_.backoffMax);
  }
}

// A missing or unreadable header leaves the estimate as it was.
void HTTPPubSubTransport::recordServerDateHeader(const network::HTTPResponse& resp) {
  std::string date = resp.Header("Date");
  if (date.empty()) return;
  if (auto secs = ParseHTTPDate(date)) recordServerTime(*secs);
}

void HTTPPubSubTransport::recordServerTime(int64_t unixSeconds) {
  // Both clocks are read before the lock is taken, so that waiting for mu_ does not add to the
  // measured offset.
  auto wall = base::WallNow();
  auto mono = timings_.monoNow();
  std::lock_guard<std::mutex> lock(mu_);
  clock_.RecordServerTime(unixSeconds, wall, mono);
}

void HTTPPubSubTransport::setStatus(std::string label) {
  std::lock_guard<std::mutex> lock(mu_);
  statusLabel_ = std::move(label);
}

void HTTPPubSubTransport::noteSuccess() {
  std::lock_guard<std::mutex> lock(mu_);
  failures_ = 0;
  cooldownUntil_.reset();
}

// One 429 starts the cooldown at once, without waiting for further failures. The failure count
// restarts, as rate limiting shows that the server does answer.
void HTTPPubSubTransport::noteRateLimited() {
  auto now = timings_.monoNow();
  std::lock_guard<std::mutex> lock(mu_);
  failures_ = 0;
  cooldownUntil_ = now + timings_.cooldown;
}

// The first two failures in a row only count; the third starts the cooldown. The count is kept
// when the cooldown runs out, so the next failure starts another one immediately, and only a
// success or a 429 resets it.
void HTTPPubSubTransport::noteFailure() {
  auto now = timings_.monoNow();
  std::lock_guard<std::mutex> lock(mu_);
  failures_++;
  if (failures_ >= kFailuresBeforeCooldown) cooldownUntil_ = now + timings_.cooldown;
}

void HTTPPubSubTransport::OnLinkOutcome(LinkOutcomeHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  onOutcome_ = std::move(hook);
}

void HTTPPubSubTransport::tellOutcome(bool publish, bool ok, int httpStatus,
                                      network::RequestFailure failure) {
  LinkOutcomeHook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = onOutcome_;
  }
  if (hook) hook(LinkOutcome{displayHost_, publish, ok, httpStatus, failure});
}

void HTTPPubSubTransport::OnStreamRestored(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  onRestored_ = std::move(hook);
}

std::string HTTPPubSubTransport::StatusLabel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return statusLabel_;
}

// The flag separates "no sample yet" from a measured offset of zero; both carry a zero duration.
std::pair<base::Duration, bool> HTTPPubSubTransport::ClockOffset() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!clock_.Known()) return {base::Duration::zero(), false};
  return {clock_.Offset(), true};
}

// Offset, flag and time are taken under one lock, so they belong to the same sample. Separate
// calls could straddle an update.
HTTPPubSubTransport::ClockSample HTTPPubSubTransport::LastClockSample() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {clock_.Offset(), clock_.Known(), clock_.LastSyncAt()};
}

// Healthy means no cooldown is running. An expired cooldown is not cleared here but merely
// ignored, and the moment it ends already counts as healthy.
bool HTTPPubSubTransport::IsHealthy() const {
  auto now = timings_.monoNow();
  std::lock_guard<std::mutex> lock(mu_);
  return !cooldownUntil_ || now >= *cooldownUntil_;
}

}  // namespace tessaro::signaling
