#include "webui/startup.h"

#include "base/strings.h"
#include "network/address.h"

namespace tessaro::webui {

namespace {

constexpr const char* kDefaultLoopbackAddr = "127.0.0.1:0";
constexpr const char* kHTTPPrefix = "http://";
constexpr const char* kTokenQueryStart = "?token=";

}  // namespace

std::string consoleListenAddress(std::string_view uiAddr, bool lanUI) {
  std::string addr(base::TrimSpace(uiAddr));
  if (lanUI && (addr.empty() || addr == kDefaultLoopbackAddr)) addr = kLANConsoleAddr;
  return addr;
}

base::Result<network::HostPort> parseConsoleAddress(std::string_view uiAddr, bool lanUI) {
  std::string addr = consoleListenAddress(uiAddr, lanUI);
  if (addr.empty()) addr = kDefaultLoopbackAddr;
  auto hp = network::SplitHostPort(addr);
  if (!hp) return base::Err(base::Errorf("listen tcp4 {}: missing or invalid port in address", addr));
  return *hp;
}

base::Result<StartedConsole> StartConsole(relay::RelayServer& relay, const network::HostPort& address,
                                          bool lanUI, const std::string& uiToken, std::string_view uiHosts,
                                          ConsoleKeeping keeping) {
  StartedConsole c;
  c.server = NewServer(relay);
  c.server->AllowHostNames({std::string(uiHosts)});
  c.server->SetAccessHelp(std::move(keeping.help));
  if (!keeping.keptToken.empty())
    c.server->KeepToken(std::move(keeping.keptToken), std::move(keeping.keepToken));
  bool tokenless = lanUI && uiToken.empty();
  auto url = c.server->StartWithOptions(address, lanUI, uiToken, tokenless);
  if (!url) return base::Err(url.error());
  c.baseURL = *url;
  return c;
}

ConsoleAddress headlessConsoleAddress(Server& console, const std::string& baseURL,
                                      const std::string& lanIPv4) {
  ConsoleAddress out;
  std::string_view rest = baseURL;
  if (base::HasPrefix(rest, kHTTPPrefix)) rest.remove_prefix(std::string_view(kHTTPPrefix).size());
  std::string_view hostPort = rest.substr(0, rest.find('/'));
  std::string host;
  if (auto hp = network::SplitHostPort(hostPort)) {
    host = hp->host;
    out.port = hp->port;
  }
  if (out.port == 0) out.port = console.BoundPort();
  // A wildcard address cannot be opened from another device, so a concrete LAN host replaces it.
  if (host.empty() || host == "0.0.0.0") {
    out.url = console.LANBaseURL(std::string(base::TrimSpace(lanIPv4)));
  } else {
    out.url = baseURL;
    auto ip = network::ParseIP(host);
    out.loopbackOnly = host == "localhost" || (ip && network::IsLoopbackIPv4(*ip));
  }
  // Without a token the search finds nothing and the whole URL is kept.
  out.urlWithoutToken = out.url.substr(0, out.url.find(kTokenQueryStart));
  return out;
}

}  // namespace tessaro::webui
