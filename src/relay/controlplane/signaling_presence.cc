// The signaling transport of the setting, the knock watch and the host
// advertisements (signaling_presence.h): published when the endpoints
// change, periodically and on request, without flooding the server or
// publishing the same content twice at once.
#include "relay/controlplane/signaling_presence.h"

#include <cmath>

namespace tessaro::relay {

namespace {

constexpr const char* kStatusLoopback = "未启用（回环测试）";
constexpr const char* kStatusDisabled = "已关闭（仅直连）";
constexpr const char* kStatusInvalid = "配置无效：";
constexpr const char* kStatusInitFailed = "初始化失败：";

}  // namespace

SignalingPresence::SignalingPresence(SignalingHost& host, controlTaskSet& tasks, bool loopbackOnly)
    : host_(host), tasks_(tasks), loopbackOnly_(loopbackOnly) {}

void SignalingPresence::Configure(const std::string& setting) {
  std::lock_guard<std::mutex> lock(mu_);
  transport_.reset();
  effectiveURL_.clear();
  if (loopbackOnly_) {
    settingStatus_ = kStatusLoopback;
    return;
  }
  auto normalized = profile::NormalizeSignalURL(setting);
  if (!normalized) {
    settingStatus_ = kStatusInvalid + normalized.error().Message();
    return;
  }
  if (normalized->Disabled) {
    settingStatus_ = kStatusDisabled;
    return;
  }
  auto transport = signaling::NewTransport(normalized->Text);
  if (!transport) {
    settingStatus_ = kStatusInitFailed + transport.error().Message();
    return;
  }
  transport_ = *transport;
  effectiveURL_ = normalized->Text;
  settingStatus_ = transport_->StatusLabel();
}

bool SignalingPresence::SettingChanged(const std::string& oldSetting, const std::string& newSetting,
                                       const profile::SignalURLText& normalized) {
  if (newSetting != oldSetting) return true;
  std::lock_guard<std::mutex> lock(mu_);
  bool enabled = !normalized.Disabled;
  if (enabled != (transport_ != nullptr)) return true;
  return enabled && normalized.Text != effectiveURL_;
}

void SignalingPresence::ApplySetting(const profile::SignalURLText& normalized,
                                     std::shared_ptr<signaling::Transport> fresh, bool changed) {
  std::lock_guard<std::mutex> lock(mu_);
  if (overridden_) return;
  // An unchanged setting keeps the transport in use: its watch task,
  // status and clock estimate belong to it.
  if (!loopbackOnly_ && fresh && (changed || !transport_)) transport_ = std::move(fresh);
  if (loopbackOnly_) {
    transport_.reset();
    effectiveURL_.clear();
    settingStatus_ = kStatusLoopback;
  } else if (normalized.Disabled) {
    transport_.reset();
    effectiveURL_.clear();
    settingStatus_ = kStatusDisabled;
  } else {
    effectiveURL_ = normalized.Text;
    settingStatus_ = transport_ ? transport_->StatusLabel() : std::string();
  }
  if (changed) publications_.Forget();
}

bool SignalingPresence::Overridden() {
  std::lock_guard<std::mutex> lock(mu_);
  return overridden_;
}

bool SignalingPresence::HasTransport() {
  std::lock_guard<std::mutex> lock(mu_);
  return transport_ != nullptr;
}

std::string SignalingPresence::EffectiveURL() {
  std::lock_guard<std::mutex> lock(mu_);
  return effectiveURL_;
}

std::string SignalingPresence::SettingStatus() {
  std::lock_guard<std::mutex> lock(mu_);
  return settingStatus_;
}

std::string SignalingPresence::LiveStatus() {
  std::lock_guard<std::mutex> lock(mu_);
  return transport_ ? transport_->StatusLabel() : settingStatus_;
}

// The transport's own lock is taken inside mu_, as the snapshot does.
std::optional<int64_t> SignalingPresence::ClockDriftSec() {
  std::lock_guard<std::mutex> lock(mu_);
  auto* provider = dynamic_cast<signaling::ClockOffsetProvider*>(transport_.get());
  if (provider == nullptr) return std::nullopt;
  auto [offset, known] = provider->ClockOffset();
  if (!known) return std::nullopt;
  return std::llround(std::chrono::duration<double>(offset).count());
}

std::pair<base::Duration, bool> SignalingPresence::ClockOffset() {
  std::shared_ptr<signaling::Transport> transport;
  {
    std::lock_guard<std::mutex> lock(mu_);
    transport = transport_;
  }
  auto* provider = dynamic_cast<signaling::ClockOffsetProvider*>(transport.get());
  if (provider == nullptr) return {base::Duration::zero(), false};
  return provider->ClockOffset();
}

void SignalingPresence::ForgetPublications() {
  std::lock_guard<std::mutex> lock(mu_);
  publications_.Forget();
}

bool SignalingPresence::AdvertisementQuietFor(base::Duration quiet) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!transport_) return false;
  return publications_.QuietFor(quiet, base::MonoNow());
}

void SignalingPresence::endWatch() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel = std::move(watchCancel_);
    watchCancel_ = nullptr;
    watchCtx_.reset();
  }
  if (cancel) cancel();
  watch_.Wait();
}

bool SignalingPresence::StartOrRestart() {
  std::lock_guard<std::mutex> lifecycle(signalLifecycleMu_);
  endWatch();
  std::optional<SignalingHost::RunFacts> run = host_.SignalRunFacts();
  std::lock_guard<std::mutex> lock(mu_);
  if (!run || !run->stop || !transport_) return transport_ != nullptr;
  auto [ctx, cancel] = base::WithCancel(run->stop);
  watchCtx_ = ctx;
  watchCancel_ = cancel;
  auto transport = transport_;
  // A knock stream back after a failure may face a restarted server that
  // lost the advertisement it kept: publish it again at once.
  transport->OnStreamRestored([this] { Publish(true); });
  transport->OnLinkOutcome(
      [this](const signaling::LinkOutcome& o) { host_.SignalState(SignalingStateLine(o)); });
  watch_.Go("relay-signal", [this, transport, ctx = ctx, relayID = run->relayID, secret = run->secret] {
    transport->WatchKnocks(ctx, relayID, secret,
                           [this](const signaling::KnockPayload& knock) { host_.KnockArrived(knock); });
  });
  return true;
}

void SignalingPresence::Stop() {
  {
    std::lock_guard<std::mutex> lifecycle(signalLifecycleMu_);
    endWatch();
  }
  // Publications, knock replies, bursts and the wake tracker all end on the
  // run's stop signal, which is cancelled by now.
  tasks_.Wait();
}

void SignalingPresence::Publish(bool force) {
  std::shared_ptr<signaling::Transport> transport;
  base::ContextPtr ctx;
  std::string relayID;
  base::Bytes secret;
  std::vector<profile::Endpoint> endpoints;
  publishSignatures sigs;
  bool logIt = false;
  host_.WithPublishFacts([&](const SignalingHost::PublishFacts& f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!transport_) return;
    if (!force) {
      auto* health = dynamic_cast<signaling::HealthReporter*>(transport_.get());
      if (health != nullptr && !health->IsHealthy()) return;
    }
    if (f.endpoints.empty()) return;
    publishSignatures asked = buildPublishSignatures(f.endpoints, f.hasIPv6);
    PublicationSchedule::Decision decision = publications_.Ask(asked, f.hasIPv6, force, base::MonoNow());
    if (!decision.publish) return;
    transport = transport_;
    ctx = watchCtx_ ? watchCtx_ : f.run.stop;
    relayID = f.run.relayID;
    secret = f.run.secret;
    endpoints = f.endpoints;
    sigs = std::move(asked);
    logIt = decision.log;
  });
  if (!transport) return;
  tasks_.Go("relay-publish", [this, transport, ctx, relayID, secret, endpoints, sigs, logIt] {
    publishTask(transport, ctx, relayID, secret, endpoints, sigs, logIt);
  });
}

void SignalingPresence::publishTask(std::shared_ptr<signaling::Transport> transport, base::ContextPtr ctx,
                                    std::string relayID, base::Bytes secret,
                                    std::vector<profile::Endpoint> endpoints, publishSignatures sigs,
                                    bool logIt) {
  signaling::HostAdvertisement ad;
  ad.RelayID = relayID;
  ad.UpdatedAt = signaling::UnixSecondsNow();
  ad.Endpoints = endpoints;
  ad.Health = host_.SignalHealthDigest();
  auto st = transport->PublishHostAdvertisement(ctx, ad, secret);
  bool reached = st && host_.SignalRunning();
  {
    std::lock_guard<std::mutex> lock(mu_);
    publications_.Finished(sigs, reached, base::MonoNow());
  }
  if (reached && logIt)
    host_.SignalLog(fmt::format("已向跨平台信令发布最新加密入口（{} 个）", endpoints.size()));
}

bool SignalingPresence::PublishKnockReply(const std::string& knockID,
                                          const std::vector<profile::Endpoint>& endpoints) {
  std::optional<SignalingHost::RunFacts> run = host_.SignalRunFacts();
  if (!run) return false;
  std::shared_ptr<signaling::Transport> transport;
  base::ContextPtr ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    transport = transport_;
    ctx = watchCtx_ ? watchCtx_ : run->stop;
  }
  if (!transport || !ctx) return false;
  signaling::HostAdvertisement ad;
  ad.RelayID = run->relayID;
  ad.UpdatedAt = signaling::UnixSecondsNow();
  ad.Endpoints = endpoints;
  ad.ReplyToKnockID = knockID;
  ad.Health = host_.SignalHealthDigest();
  auto st = transport->PublishHostAdvertisement(ctx, ad, run->secret);
  if (!st) return false;
  bool running = host_.SignalRunning();
  std::lock_guard<std::mutex> lock(mu_);
  if (running) publications_.ReplyPublished(base::MonoNow());
  return true;
}

void SignalingPresence::UseTransport(std::shared_ptr<signaling::Transport> transport,
                                     const std::string& url) {
  std::lock_guard<std::mutex> lock(mu_);
  overridden_ = true;
  transport_ = std::move(transport);
  effectiveURL_ = url;
  settingStatus_ = transport_->StatusLabel();
}

}  // namespace tessaro::relay
