// Who may talk to the console: the client address filter of LAN mode, the
// access token (query, header or cookie) and the same-site rule for requests
// that change state. Pure functions over texts taken from the request; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "network/address.h"

namespace tessaro::webui {

inline constexpr const char* kTokenCookieName = "tessaro_token";
inline constexpr const char* kTokenHeader = "X-Relay-Token";
inline constexpr const char* kTokenQuery = "token";

// True for "localhost" (any letter case) and loopback addresses, after
// trimming and removing square brackets; empty, "0.0.0.0" and other names are
// not loopback hosts.
bool isLoopbackHost(std::string_view host);

// Outside LAN mode every client passes. In LAN mode the remote address
// ("ip", "ip:port" or "[ip%zone]:port") must be loopback, private or
// link-local unicast; anything unparsable is refused.
bool isClientIPAllowed(bool lanMode, std::string_view remoteAddr);

// The names of this machine that a request's Host may carry besides IP
// literals and "localhost": the host name, the host name with ".local", and
// the extra names (comma- or blank-separated texts, as the user gives them).
// Lower case, without trailing dots, no duplicates.
std::vector<std::string> ownHostNames(std::string_view hostName, const std::vector<std::string>& extra);

// The defence against DNS rebinding: a page on a name that an attacker
// points at the console's address shares its origin with the console, so the
// browser's own rules do not protect it. The Host header (with or without a
// port) must be an IP literal, "localhost" or one of `names`; letter case
// and one trailing dot do not matter. An empty or malformed Host is refused.
bool isAllowedHost(std::string_view hostHeader, const std::vector<std::string>& names);

// Equal length, then every byte compared without stopping early.
bool tokenMatches(std::string_view given, std::string_view token);

// Finds the first cookie called `name` in a Cookie header and stores its
// value (surrounding quotes removed); false when there is none.
bool findCookie(std::string_view cookieHeader, std::string_view name, std::string& value);

// What a request offers to prove itself.
struct requestCredentials {
  bool hasQueryToken = false;
  std::string queryToken;
  bool hasHeaderToken = false;
  std::string headerToken;
  bool hasCookieToken = false;
  std::string cookieToken;
};

// Tokenless access, or the query token, the header token or the cookie
// matches, tested in that order.
bool isAuthorized(bool allowTokenless, std::string_view token, const requestCredentials& creds);

// A state-changing request from a page of another site: an Origin header is
// present and its host (with port) differs from the request's Host. Without
// an Origin (command-line clients, older embedded views) the request passes;
// an opaque origin such as "null" names no host and is refused.
bool isCrossSiteRequest(bool hasOrigin, std::string_view origin, std::string_view host);

// How a console started with these options is reached: LAN mode (the flag,
// or a listen host that is not loopback), the fixed token (empty when none)
// and tokenless access (LAN mode, the flag, and no fixed token).
struct consoleAccess {
  bool lanMode = false;
  std::string fixedToken;
  bool allowTokenless = false;
};
consoleAccess resolveConsoleAccess(const network::HostPort& listen, bool lanFlag, std::string_view fixedToken,
                                   bool tokenlessFlag);

// 24 random bytes as 48 lower-case hexadecimal characters.
std::string newAccessToken();

}  // namespace tessaro::webui
