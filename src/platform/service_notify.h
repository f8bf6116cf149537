// Tells the service manager how a service run is going: ready once the relay
// and the console are up, stopping when the ordered stop begins. The messages
// go to the socket systemd names in $NOTIFY_SOCKET (a unit with Type=notify);
// outside such a unit, and on Windows, there is none and every call does
// nothing. Stateless and safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace tessaro::platform {

// Sends READY=1, with `status` as the unit's status line when not empty.
// True when the service manager got the message.
bool notifyServiceReady(std::string_view status = {});

// Sends STOPPING=1. True when the service manager got the message.
bool notifyServiceStopping();

// The environment for a program this process starts (Linux): its own less
// the service manager's variables, which name this process alone. A systemd
// tool started with NOTIFY_SOCKET set reports its own exit status to the
// service manager as if it were the service's. The pointers are environ's
// own entries, valid while the environment is not changed; the list ends in
// a null pointer.
std::vector<char*> childEnvironment();

}  // namespace tessaro::platform
