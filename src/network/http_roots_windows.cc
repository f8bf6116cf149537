#include <windows.h>
// After windows.h, which it needs.
#include <curl/curl.h>
#include <wincrypt.h>

#include <cstdlib>

#include "network/http_client.h"

// Windows: the trusted roots are the system's certificate store ("ROOT" of
// the current user, which includes the machine's), which libcurl's OpenSSL
// backend reads itself when asked (CURLSSLOPT_NATIVE_CA).

namespace tessaro::network {

namespace {

bool systemStoreHasRoots() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
  bool any = first != nullptr;
  if (first) CertFreeCertificateContext(first);
  CertCloseStore(store, 0);
  return any;
}

}  // namespace

const std::string& mergedRootBundle() {
  static const std::string bundle =
      rootBundleBesideStore(systemStoreHasRoots(), std::getenv("SSL_CERT_FILE"));
  return bundle;
}

void useSystemRootStore(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
}

}  // namespace tessaro::network
