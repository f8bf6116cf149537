#include "webui/startup.h"

#include "base/strings.h"

namespace tessaro::webui {

namespace {

constexpr const char* kDefaultLoopbackAddr = "127.0.0.1:0";

}  // namespace

std::string consoleListenAddress(std::string_view uiAddr, bool lanUI) {
  std::string addr(base::TrimSpace(uiAddr));
  if (lanUI && (addr.empty() || addr == kDefaultLoopbackAddr)) addr = kLANConsoleAddr;
  return addr;
}

base::Result<StartedConsole> StartConsole(relay::RelayServer& relay, std::string_view uiAddr, bool lanUI,
                                          std::string_view uiToken, std::string_view uiHosts) {
  StartedConsole c;
  c.server = NewServer(relay);
  c.server->AllowHostNames({std::string(uiHosts)});
  std::string token(base::TrimSpace(uiToken));
  bool tokenless = lanUI && token.empty();
  auto url = c.server->StartWithOptions(consoleListenAddress(uiAddr, lanUI), lanUI, token, tokenless);
  if (!url) return base::Err(url.error());
  c.baseURL = *url;
  return c;
}

std::string headlessConsoleURL(Server& console, const std::string& baseURL, const std::string& lanIPv4) {
  std::string lan(base::TrimSpace(lanIPv4));
  if (base::Contains(baseURL, "0.0.0.0") || !lan.empty()) return console.LANBaseURL(lan);
  return baseURL;
}

}  // namespace tessaro::webui
