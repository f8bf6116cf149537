#include "relay/host_services.h"

#include <mutex>

#include "platform/keep_awake.h"
#include "platform/realtime.h"

namespace tessaro::relay {

namespace {

// Several relays in one process (tests) share the one system request.
std::mutex stayAwakeMu;
int stayAwakeHolders = 0;

}  // namespace

relayThreadPin::relayThreadPin(bool enabled, const std::string& name) {
  // Paced packets leave on the downlink's timer: it must not fire late.
  platform::TightenTimerSlack();
  if (enabled) release_ = platform::PinRealtimeThread(name);
}

relayThreadPin::~relayThreadPin() {
  if (release_) release_();
}

std::string acquireStayAwake() {
  std::lock_guard<std::mutex> lock(stayAwakeMu);
  if (stayAwakeHolders++ == 0 && !platform::RequestKeepAwake()) return platform::TakeKeepAwakeRefusal();
  return "";
}

void releaseStayAwake() {
  std::lock_guard<std::mutex> lock(stayAwakeMu);
  if (stayAwakeHolders > 0 && --stayAwakeHolders == 0) platform::WithdrawKeepAwake();
}

}  // namespace tessaro::relay
