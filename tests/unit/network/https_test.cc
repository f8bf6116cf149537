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
#include "test_server.h"

#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH  // Winsock's name
#endif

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

X509* makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool isCA, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600 * 24);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (isCA) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1");
    add(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(c, signer, EVP_sha256());
  return c;
}

class PKIEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    pki.caKey = EVP_EC_gen("P-256");
    pki.ca = makeCert(pki.caKey, pki.caKey, nullptr, "Tessaro Test CA", true, 1);
    pki.serverKey = EVP_EC_gen("P-256");
    pki.server = makeCert(pki.serverKey, pki.caKey, pki.ca, "127.0.0.1", false, 2);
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

// Serves one HTTPS request with a fixed answer.
class TLSServer {
 public:
  TLSServer() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, pki.server);
    SSL_CTX_use_PrivateKey(ctx_, pki.serverKey);
    sys::StartSockets();
    fd_ = int(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 4);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TLSServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    sys::CloseSocket(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/topic"; }

 private:
  void serve() {
    base::sys::PollEntry p{fd_, base::kPollIn, 0};
    if (testing::ScriptedServer::Poll(&p, 1, 10000) <= 0 || !(p.revents & base::kPollIn)) return;
    int c = int(accept(fd_, nullptr, nullptr));
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      (void)SSL_read(ssl, buf, sizeof(buf));
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
      SSL_write(ssl, answer.data(), int(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    sys::CloseSocket(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HTTPS, RootsFromSSLCertFileAreTrustedBesideTheSystemOnes) {
  ASSERT_NE(mergedRootBundle().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  TLSServer srv;
  HTTPClient client(NewHTTPTransport(), 5s);
  HTTPRequest req;
  req.url = srv.URL();
  auto r = client.Do(*base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "secure");
}

TEST(HTTPS, ATransportWithoutMergedRootsRejectsTheTestCA) {
  TLSServer srv;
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

// Windows keeps its roots in a certificate store that libcurl reads itself:
// beside it go only the roots SSL_CERT_FILE adds, and the built-in ones when
// the store holds none.
TEST(HTTPS, BesideASystemStoreOnlyAddedRootsGoUnlessTheStoreIsEmpty) {
  std::string ca = rootBundleBesideStore(true, pki.caFile.c_str());
  EXPECT_EQ(ca.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_LT(std::count(ca.begin(), ca.end(), '\n'), 40);
  EXPECT_EQ(rootBundleBesideStore(true, nullptr), "");
  EXPECT_EQ(rootBundleBesideStore(true, (pki.caFile + ".missing").c_str()), "");
  std::string alone = rootBundleBesideStore(false, nullptr);
  EXPECT_GT(std::count(alone.begin(), alone.end(), '\n'), 1000) << "too few built-in roots";
  std::string both = rootBundleBesideStore(false, pki.caFile.c_str());
  EXPECT_EQ(both, alone + ca);
}

}  // namespace
}  // namespace tessaro::network
