#include <systemd/sd-daemon.h>

#include <string>
#include <string_view>

extern char** environ;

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

std::vector<char*> childEnvironment() {
  constexpr std::string_view kServiceVariables[] = {
      "NOTIFY_SOCKET=", "WATCHDOG_PID=", "WATCHDOG_USEC=", "LISTEN_PID=", "LISTEN_FDS=", "LISTEN_FDNAMES="};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool service = false;
    for (std::string_view name : kServiceVariables) service = service || entry.starts_with(name);
    if (!service) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace tessaro::platform
