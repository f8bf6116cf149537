// A URL reader and writer with the rules of the common web-address syntax as
// the signaling settings need them: scheme, user information, host with
// optional port, path, query and fragment; percent escapes checked; host
// names limited to the characters a host may hold. Parsing is total: any text
// gives a URL or an error. Values only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaro::profile {

struct URLUser {
  std::string Username;  // unescaped
  std::optional<std::string> Password;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // the rest of "scheme:rest" when rest does not start with "/"
  std::optional<URLUser> User;
  std::string Host;         // host or host:port, unescaped; IPv6 in brackets
  std::string Path;         // unescaped
  std::string RawPath;      // the path as written, when it differs from the default escaping of Path
  bool OmitHost = false;    // "scheme:/path": no authority at all
  bool ForceQuery = false;  // a lone "?" with nothing after it
  std::string RawQuery;
  std::string Fragment;  // as written, without "#"

  // Host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The decimal port after the host, or empty.
  std::string Port() const;
  // The path in escaped form.
  std::string EscapedPath() const;
  // The URL as text again.
  std::string String() const;
};

// Errors read `parse "<text>": <reason>`.
base::Result<URL> ParseURL(std::string_view text);

}  // namespace tessaro::profile
