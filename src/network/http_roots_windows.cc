#include <windows.h>
// After windows.h, which it needs.
#include <curl/curl.h>

#include <cstdlib>

#include "network/http_client.h"

// Windows: the trusted roots are the system's certificate store ("ROOT" of
// the current user, which includes the machine's), which libcurl's OpenSSL
// backend reads itself when asked (CURLSSLOPT_NATIVE_CA), and beside it the
// roots built in: Windows adds a root to its store only when its own TLS
// client first needs it, so a fresh install's store may lack the one a
// server's chain ends in.

namespace tessaro::network {

const std::string& mergedRootBundle() {
  static const std::string bundle = rootBundleBesideStore(std::getenv("SSL_CERT_FILE"));
  return bundle;
}

void useSystemRootStore(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
}

}  // namespace tessaro::network
