#include "client/signal_client.h"

#include <mutex>
#include <optional>

#include "base/task_group.h"
#include "profile/signal_url.h"
#include "signaling/envelope.h"

namespace tessaro::client {

const base::Error ErrNoHostAdvertisement = base::Error::Sentinel("no host advertisement from the relay");
const base::Error ErrNoKnock = base::Error::Sentinel("no knock on the relay's topic");

namespace {

using signaling::EventLine;
using signaling::HTTPPubSubTransport;

// What the servers hold, then closed; and the same held messages followed
// by every new one.
constexpr std::string_view kPollAll = "poll=1&since=all";
constexpr std::string_view kStreamAll = "since=all";
// Pause before listening again when a server ended a stream early.
constexpr auto kRelistenPause = std::chrono::milliseconds(500);

using ServerList = std::vector<std::shared_ptr<HTTPPubSubTransport>>;

// Runs fn(server) on every server at once and returns when all are done.
void onEveryServer(const ServerList& servers, const std::function<void(HTTPPubSubTransport&)>& fn) {
  base::TaskGroup group;
  for (const auto& s : servers) group.Go("phone-signal", [&fn, s] { fn(*s); });
  group.Wait();
}

// Every message event of one read of a topic, opened as T, for each server.
template <typename T>
struct topicReader {
  const ServerList& servers;
  base::ByteView secret;
  std::string topic;

  // Returns how many servers answered with 200.
  int read(const base::ContextPtr& ctx, std::string_view query,
           const std::function<bool(const T&)>& onRecord) {
    std::mutex mu;
    int answered = 0;
    onEveryServer(servers, [&](HTTPPubSubTransport& s) {
      auto r = s.ReadTopic(ctx, topic, query, [&](const EventLine& ev) {
        if (ev.Event != signaling::kEventMessage || ev.Message.empty()) return true;
        auto rec = signaling::OpenEnvelopeBase64URL<T>(ev.Message, secret);
        if (!rec) return true;
        std::lock_guard<std::mutex> lock(mu);
        return onRecord(*rec);
      });
      std::lock_guard<std::mutex> lock(mu);
      if (r.status == 200) answered++;
    });
    return answered;
  }
};

base::Error unreachable(const char* what, size_t servers) {
  return base::Errorf("{}: none of the {} signaling server(s) answered", what, servers);
}

}  // namespace

signaling::KnockPayload NewKnock(std::vector<profile::Endpoint> endpoints, std::string mode,
                                 base::Duration clockSkew) {
  signaling::KnockPayload k;
  k.KnockID = base::NewUUIDv4();
  k.CreatedAt = signaling::UnixSecondsNow() + std::chrono::duration<double>(clockSkew).count();
  k.ClientEndpoints = std::move(endpoints);
  k.Mode = std::move(mode);
  return k;
}

SignalClient::SignalClient(ServerList servers, std::string relayID, base::Bytes secret)
    : servers_(std::move(servers)), relayID_(std::move(relayID)), secret_(std::move(secret)) {}

base::Result<std::unique_ptr<SignalClient>> SignalClient::New(std::string_view signalSetting,
                                                              std::string relayID, base::Bytes secret,
                                                              const signaling::TransportTimings& timings) {
  // Both topics are checked here, so a bad ID or secret fails at once.
  if (auto t = signaling::ChannelTopic(relayID, secret, signaling::kPurposeHost); !t)
    return base::Err(t.error());
  auto urls = profile::NormalizeSignalURLs(signalSetting);
  if (!urls) return base::Err(urls.error());
  if (urls->Disabled || urls->URLs.empty()) return base::Err(signaling::ErrTransportDisabled);
  ServerList servers;
  for (const auto& url : urls->URLs) {
    auto t = HTTPPubSubTransport::New(url, timings);
    if (!t) return base::Err(t.error());
    servers.push_back(std::move(*t));
  }
  return std::unique_ptr<SignalClient>(
      new SignalClient(std::move(servers), std::move(relayID), std::move(secret)));
}

base::Result<std::unique_ptr<SignalClient>> SignalClient::FromLink(
    const profile::PairingPayload& link, const signaling::TransportTimings& timings) {
  return New(link.SignalURL, link.ID, link.Secret, timings);
}

base::Result<signaling::HostAdvertisement> SignalClient::FetchHostAdvertisement(const base::ContextPtr& ctx,
                                                                                const FetchOptions& options) {
  auto topic = signaling::ChannelTopic(relayID_, secret_, signaling::kPurposeHost);
  if (!topic) return base::Err(topic.error());
  auto wanted = [&](const signaling::HostAdvertisement& a) {
    // The seal already proves the sender knows the secret; the ID check
    // keeps two relays sharing a secret apart.
    return a.RelayID == relayID_ && a.UpdatedAt >= options.NotBefore &&
           (options.ReplyToKnockID.empty() || a.ReplyToKnockID == options.ReplyToKnockID);
  };
  topicReader<signaling::HostAdvertisement> reader{servers_, secret_, *topic};
  std::optional<signaling::HostAdvertisement> best;
  int answered = reader.read(ctx, kPollAll, [&](const signaling::HostAdvertisement& a) {
    if (wanted(a) && (!best || a.UpdatedAt > best->UpdatedAt)) best = a;
    return true;
  });
  if (best) return *best;
  if (options.Wait > base::Duration::zero() && !ctx->IsDone()) {
    auto waiting = base::WithTimeout(ctx, options.Wait);
    const base::ContextPtr& waitCtx = waiting.first;
    const base::CancelFunc& stop = waiting.second;
    std::mutex mu;
    onEveryServer(servers_, [&](HTTPPubSubTransport& s) {
      while (!waitCtx->IsDone()) {
        auto r = s.ReadTopic(waitCtx, *topic, kStreamAll, [&](const EventLine& ev) {
          if (ev.Event != signaling::kEventMessage || ev.Message.empty()) return true;
          auto a = signaling::OpenEnvelopeBase64URL<signaling::HostAdvertisement>(ev.Message, secret_);
          if (!a || !wanted(*a)) return true;
          std::lock_guard<std::mutex> lock(mu);
          if (!best) best = *a;
          stop();
          return false;
        });
        if (r.status == 200) {
          std::lock_guard<std::mutex> lock(mu);
          answered++;
        }
        waitCtx->WaitFor(kRelistenPause);
      }
    });
    if (best) return *best;
  }
  if (answered == 0) return base::Err(unreachable("host advertisement", servers_.size()));
  return base::Err(ErrNoHostAdvertisement);
}

base::Status SignalClient::SendKnock(const base::ContextPtr& ctx, const signaling::KnockPayload& knock) {
  auto topic = signaling::ChannelTopic(relayID_, secret_, signaling::kPurposeKnock);
  if (!topic) return base::Err(topic.error());
  auto body = signaling::SealEnvelopeBase64URL(knock, secret_);
  if (!body) return base::Err(body.error());
  std::mutex mu;
  bool accepted = false;
  std::optional<base::Error> last;
  onEveryServer(servers_, [&](HTTPPubSubTransport& s) {
    auto st = s.PublishToTopic(ctx, *topic, *body);
    std::lock_guard<std::mutex> lock(mu);
    if (st) {
      accepted = true;
    } else {
      last = st.error();
    }
  });
  if (accepted || !last) return base::Ok();
  return base::Err(*last);
}

base::Result<signaling::KnockPayload> SignalClient::FetchKnock(const base::ContextPtr& ctx) {
  auto topic = signaling::ChannelTopic(relayID_, secret_, signaling::kPurposeKnock);
  if (!topic) return base::Err(topic.error());
  topicReader<signaling::KnockPayload> reader{servers_, secret_, *topic};
  std::optional<signaling::KnockPayload> newest;
  int answered = reader.read(ctx, kPollAll, [&](const signaling::KnockPayload& k) {
    if (!newest || k.CreatedAt > newest->CreatedAt) newest = k;
    return true;
  });
  if (newest) return *newest;
  if (answered == 0) return base::Err(unreachable("knock", servers_.size()));
  return base::Err(ErrNoKnock);
}

base::Status SendKnock(const base::ContextPtr& ctx, const profile::PairingPayload& link,
                       const signaling::KnockPayload& knock) {
  auto client = SignalClient::FromLink(link);
  if (!client) return base::Err(client.error());
  return (*client)->SendKnock(ctx, knock);
}

base::Result<signaling::HostAdvertisement> FetchHostAdvertisement(const base::ContextPtr& ctx,
                                                                  const profile::PairingPayload& link,
                                                                  const FetchOptions& options) {
  auto client = SignalClient::FromLink(link);
  if (!client) return base::Err(client.error());
  return (*client)->FetchHostAdvertisement(ctx, options);
}

}  // namespace tessaro::client
