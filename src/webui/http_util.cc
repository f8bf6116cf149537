/*
 * Helpers for the console's handlers: they write plain-text and JSON answers into an httpResponse
 * and take the path or a query parameter from a raw request target. The JSON error writer builds
 * on the general one, so both share the same headers and trailing newline.
 */
#include "webui/http_util.h"

#include "base/strings.h"

namespace tessaro::webui {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component; a broken escape keeps its bytes.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // Two hex digits make one byte: "%2F" gives 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void writePlain(httpResponse& res, int status, std::string_view text) {
  res.status = status;
  std::string body(text);
  body += '\n';
  res.setContent(std::move(body), "text/plain; charset=utf-8");
}

void writeJSON(httpResponse& res, int status, const base::Json& value) {
  // Keeps browsers and proxies from storing the answer, so a repeated request reaches the server
  // again.
  res.setHeader("Cache-Control", "no-store");
  res.status = status;
  std::string body = base::DumpJSON(value);
  body += '\n';
  res.setContent(std::move(body), "application/json; charset=utf-8");
}

void writeJSONError(httpResponse& res, int status, std::string_view message) {
  base::Json j = base::Json::object();
  j["ok"] = false;
  j["error"] = std::string(message);
  writeJSON(res, status, j);
}

// The first match wins: in "/a?x=1&x=2&y", x gives "1", y gives an empty string and z gives
// nullopt.
std::optional<std::string> queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding follows the split at '&' and '=', so an escaped "%26" stays part of its key or
    // value.
    std::string key = unescapeQuery(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : unescapeQuery(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string_view targetPath(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace tessaro::webui
