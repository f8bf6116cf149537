// The Windows system certificate store as the transport's root set: every
// handle reads the store, and a loopback HTTPS server whose CA is put into
// the current user's "ROOT" store is trusted through the store alone, and no
// longer once the CA is taken out again.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include "network/http_client.h"
#include "tls_test_server.h"

namespace tessaro::network {
namespace {

using namespace std::chrono_literals;

base::Result<HTTPResponse> getThroughStoreAlone(const std::string& url) {
  // No proxy and no roots of its own: the system store decides.
  HTTPClient client(NewPlainHTTPTransport(), 5s);
  HTTPRequest req;
  req.url = url;
  return client.Do(*base::Context::Background(), req);
}

int collectText(CURL*, curl_infotype type, char* data, size_t n, void* user) {
  if (type == CURLINFO_TEXT) static_cast<std::string*>(user)->append(data, n);
  return 0;
}
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl says in its verbose text whether it took the store's roots (Wine
// fills the store from the host's certificates).
TEST(WindowsHTTPS, HandlesReadTheSystemCertificateStore) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* self = testing::MakeTestCert(key, key, nullptr, "127.0.0.1", false, 21);
  testing::TLSServer srv(self, key);
  auto transport = NewPlainHTTPTransport();
  CURL* e = transport->NewHandle(srv.URL());
  ASSERT_NE(e, nullptr);
  std::string text;
  curl_easy_setopt(e, CURLOPT_URL, srv.URL().c_str());
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &collectText);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &text);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
  // A self-signed server certificate: the check fails after the roots are read.
  EXPECT_EQ(curl_easy_perform(e), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_NE(text.find("successfully imported Windows CA store"), std::string::npos) << text;
  curl_easy_cleanup(e);
  X509_free(self);
  EVP_PKEY_free(key);
}

TEST(WindowsHTTPS, TheSystemCertificateStoreIsTrusted) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  X509* ca = testing::MakeTestCert(caKey, caKey, nullptr, "Tessaro Store Test CA", true, 11);
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  X509* server = testing::MakeTestCert(serverKey, caKey, ca, "127.0.0.1", false, 12);
  unsigned char* der = nullptr;
  int derLen = i2d_X509(ca, &der);
  ASSERT_GT(derLen, 0);

  testing::TLSServer before(server, serverKey);
  EXPECT_FALSE(getThroughStoreAlone(before.URL())) << "the CA is in no store yet";

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, DWORD(derLen),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added));
  {
    testing::TLSServer srv(server, serverKey);
    auto r = getThroughStoreAlone(srv.URL());
    // No ASSERT before the CA leaves the store again.
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      EXPECT_EQ(r->body, "secure");
    }
  }
  ASSERT_TRUE(CertDeleteCertificateFromStore(added));  // frees `added`
  CertCloseStore(store, 0);
  {
    testing::TLSServer after(server, serverKey);
    EXPECT_FALSE(getThroughStoreAlone(after.URL()));
  }
  OPENSSL_free(der);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
}

}  // namespace
}  // namespace tessaro::network
