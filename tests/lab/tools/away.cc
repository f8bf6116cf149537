// away: the two peers of the away-from-home lab that the other lab tools do
// not cover. Test peers, never part of the product.
//
// "away relay" runs one RelayServer with the signal URL it is given (STUN
// servers come from TESSARO_STUN_SERVERS), rewrites its snapshot JSON every
// --interval-ms, writes the pairing link once it runs and, on SIGINT or
// SIGTERM, the exported log text before it stops.
//
//   away relay --config-dir DIR --log-dir DIR --snapshot FILE --link-file FILE
//              --signal-url URLS [--port N] [--export FILE] [--interval-ms N] [--max-sessions N]
//
// "away knock" is the signaling half of a phone away from home. It knows
// only the pairing link: it reads the relay's newest host advertisement from
// the link's signaling servers, learns its own public address with one STUN
// request from the address the phone will use, knocks on every server, and
// collects the relay's replies that name the knock. It prints one JSON line.
//
//   away knock --link-file FILE --bind IP:PORT --stun HOST:PORT [--mode MODE]
//              [--id ID] [--age SECONDS] [--wait-ad SECONDS] [--wait-reply SECONDS]
//              [--ready-file FILE] [--go-file FILE] [--knocked-file FILE]
//              [--media CONSOLE_IP:PORT [--no-knock]]
// The ready file gets the advertisement and the mapped address once both are
// known and the STUN socket is closed again; with a go file the knock waits
// until that file exists, so that the phone can bind the same address
// first. The knocked file gets the output so far, with the knock's time in
// Unix milliseconds, as soon as the knock is published. With --media the
// tool then is the phone as well: from the knocked address it sends hellos
// to the advertised outside address, opens the console media forward and
// reports how long after the knock the hello-ack and the first media packet
// arrived ("helloAckMs", "firstMediaMs"). --no-knock times the same
// session without knocking first, the floor over a path that is open.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/client.h"
#include "network/stun.h"
#include "network/udp.h"
#include "profile/config_store.h"
#include "profile/endpoint.h"
#include "profile/pairing.h"
#include "profile/signal_url.h"
#include "protocol/packets.h"
#include "relay/diagnostics/snapshot.h"
#include "relay/relay_server.h"
#include "signaling/envelope.h"
#include "signaling/http_pubsub.h"
#include "signaling/messages.h"
#include "tools/phone/media.h"

using namespace tessaro;

namespace {

using Servers = std::vector<std::shared_ptr<signaling::HTTPPubSubTransport>>;

// The console media forward's request and reply on the control channel.
constexpr uint8_t kOpenForward = 5;
constexpr uint8_t kOpenForwardReply = 6;

std::atomic<bool> gStop{false};
void onSignal(int) { gStop = true; }

int usage() {
  std::fprintf(stderr,
               "usage: away relay --config-dir DIR --log-dir DIR --snapshot FILE --link-file FILE\n"
               "                  --signal-url URLS [--port N] [--export FILE] [--interval-ms N]\n"
               "                  [--max-sessions N] [--presets LIST]\n"
               "       away knock --link-file FILE --bind IP:PORT --stun HOST:PORT [--mode MODE] [--id ID]\n"
               "                  [--age SECONDS] [--wait-ad SECONDS] [--wait-reply SECONDS]\n"
               "                  [--ready-file FILE] [--go-file FILE] [--knocked-file FILE] [--media "
               "IP:PORT [--no-knock]]\n");
  return 2;
}

void writeAtomically(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

int runRelay(int argc, char** argv) {
  std::string configDir, logDir, snapshotFile, linkFile, signalURL, exportFile, presets;
  int port = 0, intervalMs = 100, maxSessions = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--config-dir") {
      configDir = next();
    } else if (a == "--log-dir") {
      logDir = next();
    } else if (a == "--snapshot") {
      snapshotFile = next();
    } else if (a == "--link-file") {
      linkFile = next();
    } else if (a == "--signal-url") {
      signalURL = next();
    } else if (a == "--export") {
      exportFile = next();
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--interval-ms") {
      intervalMs = std::max(10, std::atoi(next().c_str()));
    } else if (a == "--max-sessions") {
      maxSessions = std::atoi(next().c_str());
    } else if (a == "--presets") {
      presets = next();
    } else {
      return usage();
    }
  }
  if (configDir.empty() || logDir.empty() || signalURL.empty()) return usage();
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  // The signal setting is written before the relay is built, so that no
  // transport for any other server is ever made.
  auto store =
      std::make_shared<profile::ConfigStore>((std::filesystem::path(configDir) / "config.json").string());
  auto loaded = store->LoadOrCreate("Away Lab Relay");
  if (!loaded) {
    std::fprintf(stderr, "away relay: %s\n", loaded.error().Message().c_str());
    return 1;
  }
  profile::Config cfg = loaded->Config;
  cfg.SignalURL = signalURL;
  if (!presets.empty()) cfg.ServicePresets = base::Split(presets, ",");
  if (auto st = store->Save(cfg); !st) return 1;
  relay::RelayServerOptions ro;
  ro.Store = store;
  ro.LogDir = logDir;
  ro.Platform = "linux";
  ro.DisableSideEffects = true;
  ro.MaxConcurrentSessions = maxSessions;
  auto built = relay::NewRelayServer(std::move(ro));
  if (!built) {
    std::fprintf(stderr, "away relay: %s\n", built.error().Message().c_str());
    return 1;
  }
  relay::RelayServer& r = **built;
  if (auto st = r.Start(static_cast<uint16_t>(std::clamp(port, 0, 65535))); !st) {
    std::fprintf(stderr, "away relay: start: %s\n", st.error().Message().c_str());
    return 1;
  }
  relay::Snapshot snap = r.Snapshot();
  writeAtomically(linkFile, snap.PairingURL);
  writeAtomically(snapshotFile, base::DumpJSON(relay::SnapshotToJSON(snap)));
  std::printf("relay running port=%u\n", snap.BoundPort);
  std::fflush(stdout);
  std::string lastLink = snap.PairingURL;
  while (!gStop) {
    poll(nullptr, 0, intervalMs);
    snap = r.Snapshot();
    // The link follows the endpoints that refreshes learn.
    if (snap.PairingURL != lastLink) {
      writeAtomically(linkFile, snap.PairingURL);
      lastLink = snap.PairingURL;
    }
    writeAtomically(snapshotFile, base::DumpJSON(relay::SnapshotToJSON(snap)));
  }
  if (!exportFile.empty()) writeAtomically(exportFile, r.ExportLogText());
  r.Stop();
  writeAtomically(snapshotFile, base::DumpJSON(relay::SnapshotToJSON(r.Snapshot())));
  return 0;
}

base::Json endpointsJSON(const std::vector<profile::Endpoint>& eps) {
  return base::ArrayOf(eps, [](const profile::Endpoint& e) { return profile::EndpointJSON(e); });
}

// Every advertisement a server holds or sends on the host topic, in order.
void readAds(const Servers& servers, const std::string& topic, const std::string& query, base::Duration limit,
             const base::Bytes& secret,
             const std::function<bool(const signaling::HostAdvertisement&, size_t server)>& onAd) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < servers.size(); ++i) {
    readers.emplace_back([&, i, ctx = ctx, cancel = cancel] {
      servers[i]->ReadTopic(ctx, topic, query, [&](const signaling::EventLine& ev) {
        if (ev.Event != signaling::kEventMessage) return true;
        auto ad = signaling::OpenEnvelopeBase64URL<signaling::HostAdvertisement>(ev.Message, secret);
        if (!ad) return true;
        if (!onAd(*ad, i)) {
          cancel();
          return false;
        }
        return true;
      });
    });
  }
  for (auto& t : readers) t.join();
  cancel();
}

double millisSince(base::MonoTime from, base::MonoTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The phone's session right after its knock, timed from the knock: hellos
// until the hello-ack, the console media forward, one uplink frame (the
// console's media source starts on it) and the first media packet back.
void timedSession(const profile::PairingPayload& link, const signaling::HostAdvertisement& ad,
                  const std::string& bind, const std::string& media, base::MonoTime knockedAt,
                  base::Json& out) {
  std::optional<network::UDPAddr> relayAddr;
  for (const auto& e : ad.Endpoints) {
    if (e.Kind == profile::kKindExternalIPv4 && !relayAddr) {
      relayAddr = network::UDPAddr::Parse(network::JoinHostPort(e.Host, e.Port));
    }
  }
  auto target = network::SplitHostPort(media);
  if (!relayAddr || !target) {
    out["sessionError"] = "no outside endpoint or bad --media";
    return;
  }
  client::ClientOptions opts;
  opts.BindAddress = bind;
  auto client = client::Client::New(link, *relayAddr, opts);
  if (!client) {
    out["sessionError"] = client.error().Message();
    return;
  }
  auto hello = (*client)->Hello(false, std::chrono::seconds(8));
  if (!hello) {
    out["sessionError"] = hello.error().Message();
    return;
  }
  out["helloAckMs"] = millisSince(knockedAt, base::MonoNow());
  auto receiver = std::make_shared<phone::MediaReceiver>(phone::MediaOptions{});
  (*client)->AttachMedia(receiver);
  base::Json req = {{"targetIP", target->host}, {"hostID", ""}, {"udpPort", target->port}};
  std::string body = base::DumpJSON(req);
  auto reply =
      (*client)->Request(kOpenForward, base::AsBytes(body), kOpenForwardReply, std::chrono::seconds(3));
  if (!reply) {
    out["sessionError"] = reply.error().Message();
    return;
  }
  base::Bytes frame;
  protocol::EncodeMediaFrameInto(frame, 0, 0, base::AsBytes("UL-away"));
  (void)(*client)->SendSession(protocol::TypeMedia, frame);
  auto until = base::MonoNow() + std::chrono::seconds(3);
  while (!receiver->LastArrival() && base::MonoNow() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (auto first = receiver->LastArrival()) {
    out["firstMediaMs"] = millisSince(knockedAt, *first);
  } else {
    out["sessionError"] = "no media within 3 s";
  }
  (void)(*client)->Disconnect();
}

int runKnock(int argc, char** argv) {
  std::string linkFile, bind, stun, mode, knockedFile, readyFile, goFile, media, id = base::NewUUIDv4();
  double age = 0, waitAd = 10, waitReply = 8;
  bool noKnock = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--link-file") {
      linkFile = next();
    } else if (a == "--bind") {
      bind = next();
    } else if (a == "--stun") {
      stun = next();
    } else if (a == "--mode") {
      mode = next();
    } else if (a == "--id") {
      id = next();
    } else if (a == "--age") {
      age = std::atof(next().c_str());
    } else if (a == "--wait-ad") {
      waitAd = std::atof(next().c_str());
    } else if (a == "--wait-reply") {
      waitReply = std::atof(next().c_str());
    } else if (a == "--knocked-file") {
      knockedFile = next();
    } else if (a == "--ready-file") {
      readyFile = next();
    } else if (a == "--go-file") {
      goFile = next();
    } else if (a == "--media") {
      media = next();
    } else if (a == "--no-knock") {
      noKnock = true;
    } else {
      return usage();
    }
  }
  if (linkFile.empty() || bind.empty() || stun.empty()) return usage();

  std::ifstream in(linkFile);
  std::stringstream text;
  text << in.rdbuf();
  auto link = profile::DecodePairingURL(base::TrimSpace(text.str()));
  if (!link) {
    std::fprintf(stderr, "awayknock: %s\n", link.error().Message().c_str());
    return 1;
  }
  auto urls = profile::NormalizeSignalURLs(link->SignalURL);
  if (!urls || urls->URLs.empty()) {
    std::fprintf(stderr, "awayknock: the link names no signaling server\n");
    return 1;
  }
  Servers servers;
  for (const auto& u : urls->URLs) {
    auto t = signaling::NewHTTPPubSubTransport(u);
    if (!t) {
      std::fprintf(stderr, "awayknock: %s\n", t.error().Message().c_str());
      return 1;
    }
    servers.push_back(*t);
  }
  auto hostTopic = signaling::ChannelTopic(link->ID, link->Secret, signaling::kPurposeHost);
  auto knockTopic = signaling::ChannelTopic(link->ID, link->Secret, signaling::kPurposeKnock);
  if (!hostTopic || !knockTopic) return 1;
  base::Json out = base::Json::object();
  auto started = base::MonoNow();

  // 1. The newest advertisement any server holds.
  std::optional<signaling::HostAdvertisement> newest;
  auto adDeadline =
      started + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(waitAd));
  while (!newest && base::MonoNow() < adDeadline) {
    readAds(servers, *hostTopic, "poll=1&since=all", std::chrono::seconds(3), link->Secret,
            [&](const signaling::HostAdvertisement& ad, size_t) {
              if (!newest || ad.UpdatedAt > newest->UpdatedAt) newest = ad;
              return true;
            });
    if (!newest) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!newest) {
    out["error"] = "no host advertisement";
    std::printf("%s\n", base::DumpJSON(out).c_str());
    return 1;
  }
  out["ad"] = endpointsJSON(newest->Endpoints);
  if (newest->Health) out["adHealth"] = protocol::HealthDigestToJSON(*newest->Health);

  // 2. The phone's public address as seen from outside its NAT.
  auto sock = network::ListenUDP4(*base::Context::Background(), bind);
  auto stunAddr = network::UDPAddr::Parse(stun);
  if (!sock || !stunAddr) {
    std::fprintf(stderr, "awayknock: cannot bind %s or parse %s\n", bind.c_str(), stun.c_str());
    return 1;
  }
  auto req = network::BuildSTUNBindingRequest();
  std::optional<network::STUNMapped> mapped;
  for (int attempt = 0; attempt < 3 && !mapped; ++attempt) {
    (void)sock->SendTo(req.packet, *stunAddr);
    uint8_t buf[1500];
    auto got = sock->RecvFrom(*base::Context::Background(), buf, std::chrono::milliseconds(700));
    if (got) mapped = network::ParseSTUNMappedAddress(base::ByteView(buf, got->size), req.transactionID);
  }
  sock->Close();
  if (!mapped) {
    out["error"] = "no STUN answer";
    std::printf("%s\n", base::DumpJSON(out).c_str());
    return 1;
  }
  out["mapped"] = network::JoinHostPort(mapped->ip, mapped->port);
  writeAtomically(readyFile, base::DumpJSON(out));
  if (!goFile.empty()) {
    auto until = base::MonoNow() + std::chrono::seconds(30);
    while (!std::filesystem::exists(goFile) && base::MonoNow() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  if (noKnock && !media.empty()) {
    timedSession(*link, *newest, bind, media, base::MonoNow(), out);
    std::printf("%s\n", base::DumpJSON(out).c_str());
    return 0;
  }

  // 3. The knock, on every server.
  signaling::KnockPayload knock;
  knock.KnockID = id;
  knock.CreatedAt = signaling::UnixSecondsNow() - age;
  knock.ClientEndpoints = {{mapped->ip, mapped->port, std::string(profile::kKindExternalIPv4)}};
  knock.Mode = mode;
  auto body = signaling::SealEnvelopeBase64URL(knock, link->Secret);
  if (!body) return 1;
  int64_t knockSince = base::UnixSeconds() - 1;
  int accepted = 0;
  for (auto& s : servers) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(6));
    if (s->PublishToTopic(ctx, *knockTopic, *body)) ++accepted;
    cancel();
  }
  int64_t knockAtMs = base::UnixMillis();
  out["knockID"] = id;
  out["knockAtMs"] = knockAtMs;
  out["knocksAccepted"] = accepted;
  writeAtomically(knockedFile, base::DumpJSON(out));
  auto knockedAt = base::MonoNow();
  if (!media.empty()) timedSession(*link, *newest, bind, media, knockedAt, out);

  // 4. Replies naming the knock, for the whole wait (a refresh knock gets
  //    exactly one, after the relay's refresh).
  std::mutex mu;
  std::vector<std::string> seen;
  base::Json replies = base::Json::array();
  readAds(servers, *hostTopic, "since=" + std::to_string(knockSince),
          std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(waitReply)), link->Secret,
          [&](const signaling::HostAdvertisement& ad, size_t) {
            if (ad.ReplyToKnockID != id) return true;
            std::lock_guard<std::mutex> lock(mu);
            // Several servers carry the same reply; count each publication once.
            std::string key = std::to_string(ad.UpdatedAt);
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) return true;
            seen.push_back(key);
            replies.push_back({{"atMs", base::UnixMillis()}, {"endpoints", endpointsJSON(ad.Endpoints)}});
            return true;
          });
  out["replies"] = replies;
  std::printf("%s\n", base::DumpJSON(out).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "relay") return runRelay(argc, argv);
  if (cmd == "knock") return runKnock(argc, argv);
  return usage();
}
