// Response writers and request readers shared by the console's handlers.
// Internal to the package. Pure functions over the request and response;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "webui/http_server.h"

namespace tessaro::webui {

// Status, "text/plain; charset=utf-8" and the text followed by a line feed.
void writePlain(httpResponse& res, int status, std::string_view text);

// "application/json; charset=utf-8", "Cache-Control: no-store", the status
// and the compact JSON followed by a line feed.
void writeJSON(httpResponse& res, int status, const base::Json& value);

// {"ok": false, "error": text}.
void writeJSONError(httpResponse& res, int status, std::string_view message);

// The first value of a query parameter in a request target ("/p?a=1&b=2"),
// percent-decoded, "+" read as a blank; nullopt when absent.
std::optional<std::string> queryParam(std::string_view target, std::string_view name);

// The path of a request target without its query.
std::string_view targetPath(std::string_view target);

}  // namespace tessaro::webui
