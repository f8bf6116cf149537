// Reading the HTTP "Date" header in the three forms HTTP/1.1 allows:
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::signaling {

// Unix seconds of the header text (trimmed first); nullopt when no form fits.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// IMF-fixdate of Unix seconds, as servers write it.
std::string FormatHTTPDate(int64_t unixSeconds);

}  // namespace tessaro::signaling
