// HTTPS through the transport: a loopback TLS server whose certificate comes
// from a test CA that only SSL_CERT_FILE names. The variable is set before
// any test runs, because the merged root set is built once per process.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "network/http_client.h"
#include "tls_test_server.h"

namespace tessaro::network {
namespace {

using namespace std::chrono_literals;

struct TestPKI {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* serverKey = nullptr;
  X509* server = nullptr;
  std::string caFile;
};
TestPKI pki;

class PKIEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    pki.caKey = EVP_EC_gen("P-256");
    pki.ca = testing::MakeTestCert(pki.caKey, pki.caKey, nullptr, "Tessaro Test CA", true, 1);
    pki.serverKey = EVP_EC_gen("P-256");
    pki.server = testing::MakeTestCert(pki.serverKey, pki.caKey, pki.ca, "127.0.0.1", false, 2);
    pki.caFile = (std::filesystem::temp_directory_path() /
                  ("tessaro-test-ca-" +
                   std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + ".pem"))
                     .string();
    FILE* f = fopen(pki.caFile.c_str(), "w");
    PEM_write_X509(f, pki.ca);
    fclose(f);
    setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
  }
  void TearDown() override {
    std::remove(pki.caFile.c_str());
    X509_free(pki.server);
    X509_free(pki.ca);
    EVP_PKEY_free(pki.serverKey);
    EVP_PKEY_free(pki.caKey);
  }
};
const auto* const kPKI = ::testing::AddGlobalTestEnvironment(new PKIEnvironment);

TEST(HTTPS, RootsFromSSLCertFileAreTrustedBesideTheSystemOnes) {
  ASSERT_NE(mergedRootBundle().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  testing::TLSServer srv(pki.server, pki.serverKey);
  HTTPClient client(NewHTTPTransport(), 5s);
  HTTPRequest req;
  req.url = srv.URL();
  auto r = client.Do(*base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "secure");
}

TEST(HTTPS, ATransportWithoutMergedRootsRejectsTheTestCA) {
  testing::TLSServer srv(pki.server, pki.serverKey);
  HTTPClient client(std::make_shared<HTTPTransport>(HTTPTransport::Options{false, false}), 5s);
  HTTPRequest req;
  req.url = srv.URL();
  auto r = client.Do(*base::Context::Background(), req);
  ASSERT_FALSE(r);
}

// A host without a system bundle (a container, a minimal NAS image) falls
// back to the roots built in, with SSL_CERT_FILE's added; with a system
// bundle and nothing added, libcurl's own store is left in charge.
TEST(HTTPS, WithoutASystemStoreTheBuiltInRootsStandIn) {
  std::string none = pki.caFile + ".missing";
  std::string alone = rootBundleFor(none, nullptr);
  EXPECT_GT(std::count(alone.begin(), alone.end(), '\n'), 1000) << "too few built-in roots";
  EXPECT_EQ(alone.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  std::string withCA = rootBundleFor(none, pki.caFile.c_str());
  EXPECT_EQ(withCA.size() > alone.size(), true);
  EXPECT_EQ(withCA.substr(0, alone.size()), alone);
  EXPECT_EQ(rootBundleFor(pki.caFile, nullptr), "");
}

// Windows keeps its roots in a certificate store that libcurl reads itself
// and that holds only the roots Windows fetched so far: beside it go the
// built-in roots, then those SSL_CERT_FILE adds.
TEST(HTTPS, BesideASystemStoreTheBuiltInRootsAndTheAddedOnesGo) {
  std::string alone = rootBundleBesideStore(nullptr);
  EXPECT_GT(std::count(alone.begin(), alone.end(), '\n'), 1000) << "too few built-in roots";
  EXPECT_EQ(rootBundleBesideStore((pki.caFile + ".missing").c_str()), alone);
  std::string both = rootBundleBesideStore(pki.caFile.c_str());
  ASSERT_GT(both.size(), alone.size());
  EXPECT_EQ(both.substr(0, alone.size()), alone);
  std::string ca = both.substr(alone.size());
  EXPECT_EQ(ca.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_LT(std::count(ca.begin(), ca.end(), '\n'), 40);
}

}  // namespace
}  // namespace tessaro::network
