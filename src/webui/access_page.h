// What a browser that is not let in reads: a small page (Chinese, with the
// English beside it) that says how the owner gets in on this machine and
// takes the token pasted into a field. Other clients (the API, scripts) keep
// the plain answer. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "webui/http_server.h"

namespace tessaro::webui {

// How this run's owner reads the console address with its token.
struct accessHelp {
  std::string command;         // e.g. "tessaro pairing --config-dir /var/lib/tessaro"
  std::string serviceCommand;  // the same as the service's user, or empty
};

// The help of a run with this configuration directory; `serviceUser` is the
// user a system service runs as (empty when not a service, or root).
accessHelp accessHelpFor(std::string_view configDir, std::string_view serviceUser);

// A request from a page load: its Accept header names text/html.
bool wantsHTML(const httpRequest& req);

// The 401 answer: the page for a browser, else the plain "unauthorized".
void writeUnauthorized(const httpRequest& req, httpResponse& res, const accessHelp& help);

// The page's HTML (texts escaped).
std::string unauthorizedPage(const accessHelp& help);

}  // namespace tessaro::webui
