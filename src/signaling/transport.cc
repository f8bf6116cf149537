/*
 * Builds the relay's way to its signaling servers from one setting text. The text is normalised
 * into a list of URLs, every URL gets its own HTTP transport with the same timings, and the list
 * is wrapped in a multi-server transport only when it holds more than one.
 */
#include "signaling/transport.h"

#include "profile/signal_url.h"
#include "signaling/http_pubsub.h"
#include "signaling/multi.h"

namespace tessaro::signaling {

const base::Error ErrTransportDisabled = base::Error::Sentinel("signaling transport is disabled");
const base::Error ErrPhoneSideOnly = base::Error::Sentinel("signaling: only the phone fetches and knocks");

base::Result<std::shared_ptr<Transport>> NewTransport(std::string_view setting,
                                                      const TransportTimings& timings) {
  auto urls = profile::NormalizeSignalURLs(setting);
  if (!urls) return base::Err(urls.error());
  // Tested before the loop, so servers is never empty when front() is called.
  if (urls->Disabled || urls->URLs.empty()) return base::Err(ErrTransportDisabled);
  std::vector<std::shared_ptr<HTTPPubSubTransport>> servers;
  for (const auto& url : urls->URLs) {
    auto t = HTTPPubSubTransport::New(url, timings);
    if (!t) return base::Err(t.error());
    servers.push_back(std::move(*t));
  }
  if (servers.size() == 1) return std::shared_ptr<Transport>(servers.front());
  return std::shared_ptr<Transport>(std::make_shared<MultiHTTPPubSubTransport>(std::move(servers)));
}

}  // namespace tessaro::signaling
