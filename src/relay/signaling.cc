// The relay's signaling lifecycle: the transport built from the signal URL
// setting, the knock-watch task that runs as long as the relay does, and the
// host advertisements, published when the endpoints change, periodically and
// on request, without flooding the server or publishing the same content
// twice at once.
#include <cmath>

#include "profile/signal_url.h"
#include "relay/relay_server.h"
#include "signaling/messages.h"
#include "signaling/transport.h"

namespace tessaro::relay {

namespace {

constexpr const char* kStatusLoopback = "未启用（回环测试）";
constexpr const char* kStatusDisabled = "已关闭（仅直连）";
constexpr const char* kStatusInvalid = "配置无效：";
constexpr const char* kStatusInitFailed = "初始化失败：";

}  // namespace

void RelayServer::buildConfiguredSignalTransportLocked() {
  signalTransport.reset();
  effectiveSignalURL.clear();
  if (bindLoopbackOnly) {
    signalStatusFallback = kStatusLoopback;
    return;
  }
  auto normalized = profile::NormalizeSignalURL(cfg.SignalURL);
  if (!normalized) {
    signalStatusFallback = kStatusInvalid + normalized.error().Message();
    return;
  }
  if (normalized->Disabled) {
    signalStatusFallback = kStatusDisabled;
    return;
  }
  auto transport = signaling::NewTransport(normalized->Text);
  if (!transport) {
    signalStatusFallback = kStatusInitFailed + transport.error().Message();
    return;
  }
  signalTransport = *transport;
  effectiveSignalURL = normalized->Text;
  signalStatusFallback = signalTransport->StatusLabel();
}

bool RelayServer::signalChangedLocked(const std::string& oldSetting,
                                      const profile::SignalURLText& normalized) {
  if (cfg.SignalURL != oldSetting) return true;
  bool enabled = !normalized.Disabled;
  if (enabled != hasSignalTransportLocked()) return true;
  return enabled && normalized.Text != effectiveSignalURL;
}

// The caller has installed the transport for an enabled setting.
void RelayServer::applySignalSettingLocked(const profile::SignalURLText& normalized, bool changed) {
  if (bindLoopbackOnly) {
    signalTransport.reset();
    effectiveSignalURL.clear();
    signalStatusFallback = kStatusLoopback;
  } else if (normalized.Disabled) {
    signalTransport.reset();
    effectiveSignalURL.clear();
    signalStatusFallback = kStatusDisabled;
  } else {
    effectiveSignalURL = normalized.Text;
    signalStatusFallback = signalTransport ? signalTransport->StatusLabel() : std::string();
  }
  if (changed) forgetPublicationsLocked();
}

bool RelayServer::hasSignalTransportLocked() const { return signalTransport != nullptr; }

bool RelayServer::hostAdvertisementDueLocked(base::Duration interval) const {
  if (!hasSignalTransportLocked()) return false;
  return publications.QuietFor(interval, base::MonoNow());
}

void RelayServer::resetRunMemoryLocked() {
  knocks->BeginRun();
  consoles->EndRun();
  forgetPublicationsLocked();
}

void RelayServer::endKnockWatch() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu);
    cancel = std::move(signalCancel);
    signalCancel = nullptr;
    signalCtx.reset();
  }
  if (cancel) cancel();
  signalWG.Wait();
}

bool RelayServer::startOrRestartSignaling() {
  std::lock_guard<std::mutex> lifecycle(signalLifecycleMu);
  endKnockWatch();
  std::lock_guard<std::mutex> lock(mu);
  if (isRunning && signalTransport && stopCtx) startSignalingLocked();
  return signalTransport != nullptr;
}

void RelayServer::startSignalingLocked() {
  auto [ctx, cancel] = base::WithCancel(stopCtx);
  signalCtx = ctx;
  signalCancel = cancel;
  auto transport = signalTransport;
  std::string relayID = cfg.ID;
  base::Bytes secretCopy = secret;
  // A knock stream back after a failure may face a restarted server that
  // lost the advertisement it kept: publish it again at once.
  transport->OnStreamRestored([this] { maybePublishHostAdAsync(true); });
  transport->OnLinkOutcome([this](const signaling::LinkOutcome& o) { reportState(SignalingStateLine(o)); });
  signalWG.Go("relay-signal", [this, transport, ctx = ctx, relayID, secretCopy] {
    transport->WatchKnocks(ctx, relayID, secretCopy,
                           [this](const signaling::KnockPayload& knock) { knocks->HandleKnock(knock); });
  });
}

void RelayServer::stopSignaling() {
  {
    std::lock_guard<std::mutex> lifecycle(signalLifecycleMu);
    endKnockWatch();
  }
  // Publications, knock replies, bursts and the wake tracker all end on the
  // run's stop signal, which is cancelled by now.
  controlTasks.Wait();
}

void RelayServer::maybePublishHostAdAsync(bool force) {
  std::unique_lock<std::mutex> lock(mu);
  if (!isRunning || !signalTransport) return;
  if (!force) {
    auto* health = dynamic_cast<signaling::HealthReporter*>(signalTransport.get());
    if (health != nullptr && !health->IsHealthy()) return;
  }
  std::vector<profile::Endpoint> endpoints = currentProfile.Endpoints;
  if (endpoints.empty()) return;
  bool hasIPv6 = !net.globalIPv6s.empty();
  publishSignatures sigs = buildPublishSignatures(endpoints, hasIPv6);
  PublicationSchedule::Decision decision = publications.Ask(sigs, hasIPv6, force, base::MonoNow());
  if (!decision.publish) return;
  auto transport = signalTransport;
  base::ContextPtr ctx = signalCtx ? signalCtx : stopCtx;
  std::string relayID = cfg.ID;
  base::Bytes secretCopy = secret;
  bool logIt = decision.log;
  lock.unlock();
  controlTasks.Go("relay-publish", [this, transport, ctx, relayID, secretCopy, endpoints, sigs, logIt] {
    publishHostAdTask(transport, ctx, relayID, secretCopy, endpoints, sigs, logIt);
  });
}

void RelayServer::publishHostAdTask(std::shared_ptr<signaling::Transport> transport, base::ContextPtr ctx,
                                    std::string relayID, base::Bytes secretCopy,
                                    std::vector<profile::Endpoint> endpoints, publishSignatures sigs,
                                    bool logIt) {
  signaling::HostAdvertisement ad;
  ad.RelayID = relayID;
  ad.UpdatedAt = signaling::UnixSecondsNow();
  ad.Endpoints = endpoints;
  ad.Health = currentHealthDigest();
  auto st = transport->PublishHostAdvertisement(ctx, ad, secretCopy);
  bool logNow = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    bool reached = st && isRunning;
    publications.Finished(sigs, reached, base::MonoNow());
    logNow = reached && logIt;
  }
  if (logNow) appendLog(fmt::format("已向跨平台信令发布最新加密入口（{} 个）", endpoints.size()));
}

std::pair<base::Duration, bool> RelayServer::clockOffset() {
  std::shared_ptr<signaling::Transport> transport;
  {
    std::lock_guard<std::mutex> lock(mu);
    transport = signalTransport;
  }
  auto* provider = dynamic_cast<signaling::ClockOffsetProvider*>(transport.get());
  if (provider == nullptr) return {base::Duration::zero(), false};
  return provider->ClockOffset();
}

// The transport's own lock is taken inside the relay's, as the snapshot does.
std::optional<int64_t> RelayServer::clockDriftLocked() {
  auto* provider = dynamic_cast<signaling::ClockOffsetProvider*>(signalTransport.get());
  if (provider == nullptr) return std::nullopt;
  auto [offset, known] = provider->ClockOffset();
  if (!known) return std::nullopt;
  return std::llround(std::chrono::duration<double>(offset).count());
}

}  // namespace tessaro::relay
