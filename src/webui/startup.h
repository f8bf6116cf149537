// The console's part of the process start-up, kept in one place so the
// entry (and the drivers that stand in for it in tests) make one call per
// step: the listen address of LAN mode, the console start with its token
// rules, and the address the headless run prints. Pure helpers apart from
// StartConsole, which starts a server; call them from the entry's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "network/address.h"
#include "webui/server.h"

namespace tessaro::relay {
class RelayServer;
}

namespace tessaro::webui {

inline constexpr const char* kLANConsoleAddr = "0.0.0.0:49296";

// The trimmed console address; in LAN mode an empty address or exactly
// "127.0.0.1:0" becomes "0.0.0.0:49296".
std::string consoleListenAddress(std::string_view uiAddr, bool lanUI);

// The console address option as the console listens on it: the address
// above ("127.0.0.1:0" when it is empty) split into host and port. Fails with
// the listener's own words when the port is missing or invalid.
base::Result<network::HostPort> parseConsoleAddress(std::string_view uiAddr, bool lanUI);

struct StartedConsole {
  std::unique_ptr<Server> server;
  std::string baseURL;
};

// What a run adds to a console beyond the options: the token kept across
// runs with how a replacement is kept, and the help for browsers not let in.
struct ConsoleKeeping {
  std::string keptToken;
  std::function<base::Status(const std::string& token)> keepToken;
  accessHelp help;
};
// Builds the console for the relay and starts it on `address` with the
// fixed token (empty: none); tokenless LAN access exactly when LAN mode is on
// and no token is given. `uiHosts` lists further names the console answers
// to (comma-separated). The error is the server's own.
base::Result<StartedConsole> StartConsole(relay::RelayServer& relay, const network::HostPort& address,
                                          bool lanUI, const std::string& uiToken,
                                          std::string_view uiHosts = "", ConsoleKeeping keeping = {});

// The console address the headless run shows, one where the console really
// listens: on all addresses, the LAN form for the relay's LAN IPv4; on one
// address (loopback or not), the base URL itself.
struct ConsoleAddress {
  std::string url;              // with "?token=" when the console needs one
  std::string urlWithoutToken;  // the same without the token query
  bool loopbackOnly = false;    // only this machine can open it
  uint16_t port = 0;
};
ConsoleAddress headlessConsoleAddress(Server& console, const std::string& baseURL,
                                      const std::string& lanIPv4);

}  // namespace tessaro::webui
