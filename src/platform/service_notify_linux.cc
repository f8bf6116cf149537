#include <systemd/sd-daemon.h>

#include <string>

#include "platform/service_notify.h"

namespace tessaro::platform {

namespace {

bool sendServiceState(const std::string& state) {
  // The variable stays set, so that every later message finds the socket.
  return sd_notify(0, state.c_str()) > 0;
}

}  // namespace

bool notifyServiceReady(std::string_view status) {
  std::string state = "READY=1";
  if (!status.empty()) {
    // A status line ends at the first line break.
    state += "\nSTATUS=";
    state += status.substr(0, status.find('\n'));
  }
  return sendServiceState(state);
}

bool notifyServiceStopping() { return sendServiceState("STOPPING=1"); }

}  // namespace tessaro::platform
