// A loopback HTTPS server for the transport's tests: certificates made on
// the spot (MakeTestCert) and a server that answers one request with a
// fixed body. BSD sockets and Winsock alike (see test_server.h).
#pragma once

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <thread>

#include "test_server.h"

#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH  // Winsock's name
#endif

namespace tessaro::network::testing {

// A certificate for `key` signed by `signer` (self-signed when issuer is
// null): a CA, or a server certificate for 127.0.0.1.
inline X509* MakeTestCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool isCA,
                          long serial) {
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

// Serves one HTTPS request with a fixed answer.
class TLSServer {
 public:
  TLSServer(X509* cert, EVP_PKEY* key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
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
    if (ScriptedServer::Poll(&p, 1, 10000) <= 0 || !(p.revents & base::kPollIn)) return;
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

}  // namespace tessaro::network::testing
