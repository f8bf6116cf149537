#include <cstdlib>

#include "network/http_client.h"

// Linux: Debian's root bundle, which libcurl also reads by default.

namespace tessaro::network {

namespace {
constexpr const char* kSystemRootFile = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

const std::string& mergedRootBundle() {
  static const std::string bundle = rootBundleFor(kSystemRootFile, std::getenv("SSL_CERT_FILE"));
  return bundle;
}

void useSystemRootStore(CURL*) {}

}  // namespace tessaro::network
