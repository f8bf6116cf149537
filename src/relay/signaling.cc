// The relay's signaling lifecycle: which server setting is in force, the
// watch task, and host advertisements. No publish/subscribe transport is
// built into this relay yet, so the lifecycle only keeps the setting and its
// status text; the calls sit where a transport will be started and stopped.
#include "profile/signal_url.h"
#include "relay/relay_server.h"

namespace tessaro::relay {

namespace {

constexpr const char* kStatusLoopback = "未启用（回环测试）";
constexpr const char* kStatusDisabled = "已关闭（仅直连）";
constexpr const char* kStatusInvalid = "配置无效：";

}  // namespace

void RelayServer::buildConfiguredSignalTransportLocked() {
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
  effectiveSignalURL = normalized->Text;
  signalStatusFallback.clear();
}

bool RelayServer::signalChangedLocked(const std::string& oldSetting,
                                      const profile::SignalURLText& normalized) {
  if (cfg.SignalURL != oldSetting) return true;
  bool hadTransport = hasSignalTransportLocked();
  if (normalized.Disabled == hadTransport) return true;
  return !normalized.Disabled && normalized.Text != effectiveSignalURL;
}

void RelayServer::applySignalSettingLocked(const profile::SignalURLText& normalized, bool changed) {
  if (bindLoopbackOnly) {
    effectiveSignalURL.clear();
    signalStatusFallback = kStatusLoopback;
  } else if (normalized.Disabled) {
    effectiveSignalURL.clear();
    signalStatusFallback = kStatusDisabled;
  } else {
    effectiveSignalURL = normalized.Text;
    signalStatusFallback.clear();
  }
  if (changed) lastHostPublishAt.reset();
}

bool RelayServer::hasSignalTransportLocked() const { return false; }

bool RelayServer::hostAdvertisementDueLocked(base::Duration interval) const {
  if (!hasSignalTransportLocked()) return false;
  return !lastHostPublishAt || base::MonoNow() - *lastHostPublishAt > interval;
}

void RelayServer::resetRunMemoryLocked() {
  recentWakeDeadlines.clear();
  if (postWakeCancel) postWakeCancel();
  postWakeCancel = nullptr;
  lastHostPublishAt.reset();
}

bool RelayServer::startOrRestartSignaling() {
  std::lock_guard<std::mutex> lock(mu);
  return hasSignalTransportLocked();
}

void RelayServer::stopSignaling() {}

void RelayServer::maybePublishHostAdAsync(bool force) { (void)force; }

}  // namespace tessaro::relay
