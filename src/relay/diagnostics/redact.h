// Redaction of text that leaves the home (the support report): pairing links
// lose their payload, URLs of any scheme their user information and token
// parameters, credential headers their value, and signaling servers every
// address form. A pure function, safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace tessaro::relay {

// Removes pairing-link payloads, user information in web URLs, the default
// signaling server's addresses and every address form of the given signal
// URL settings.
std::string redactSensitiveText(const std::string& text, const std::vector<std::string>& signalURLs);

}  // namespace tessaro::relay
