// TLS from the Windows build: the system's roots come from the ROOT store, and a
// TLS 1.3 handshake to a loopback OpenSSL server verifies against the dev CA
// override, through the engine's context and through libcurl (the app's client
// and its download). A root missing from the copy is found by the chain engine.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/http_client.h"
#include "app/backend/http_download.h"
#include "base/wide.h"
#include "engine/transport/tls_roots.h"
#include "platform/system_roots.h"
#include "support/test_cert.h"
#include "windows/app/win_test_util.h"

namespace orv {
namespace {

constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// A self-signed P-256 certificate for 127.0.0.1, its own root.
struct TestCert {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  TestCert() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::GetTickCount64() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Orvanta test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  void WritePem(const std::filesystem::path& path) const {
    FILE* f = _wfopen(path.c_str(), L"wb");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// Answers every connection on 127.0.0.1 with a TLS 1.3-only handshake and, once
// a request's headers are in, kAnswer.
class LoopbackTlsServer {
 public:
  LoopbackTlsServer(X509* cert, EVP_PKEY* key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    int len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackTlsServer() {
    ::closesocket(listener_);  // ends the accept loop
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    while (true) {
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, static_cast<int>(s));
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[1024];
        int n;
        while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          request.append(buf, n);
        }
        SSL_write(ssl, kAnswer, sizeof(kAnswer) - 1);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      ::closesocket(s);
    }
  }

  SSL_CTX* ctx_;
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
};

class TlsRoots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
  }
  void SetUp() override { cert_.WritePem(ca_file_); }

  std::string caFile() const { return Narrow(ca_file_.wstring()); }

  // One handshake through the engine's context: the protocol and the verdict.
  struct Handshake {
    bool done = false;
    int version = 0;
    long verify = -1;
  };
  Handshake connectWith(SSL_CTX* ctx) {
    Handshake h;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(server_.port()));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SSL* ssl = SSL_new(ctx);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
      SSL_set_fd(ssl, static_cast<int>(s));
      h.done = SSL_connect(ssl) == 1;
      h.version = SSL_version(ssl);
      h.verify = SSL_get_verify_result(ssl);
      if (h.done) SSL_write(ssl, "GET / HTTP/1.1\r\n\r\n", 18);
      SSL_free(ssl);
      ERR_clear_error();
    }
    ::closesocket(s);
    return h;
  }

  TestCert cert_;
  wintest::TempFolder dir_{L"tls"};
  std::filesystem::path ca_file_ = dir_.path() / L"dev ca.pem";
  LoopbackTlsServer server_{cert_.cert, cert_.key};
};

TEST_F(TlsRoots, TheRootStoreGivesCertificates) {
  X509_STORE* store = X509_STORE_new();
  Error e = platform::LoadSystemRoots(store);
  EXPECT_FALSE(e) << e.message();
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 10);
  X509_STORE_free(store);
}

TEST_F(TlsRoots, EngineHandshakeVerifiesAgainstTheDevCaOnly) {
  auto trusting = engine::NewTlsClientContext(caFile());
  ASSERT_TRUE(trusting.ok()) << trusting.error().message();
  Handshake ok = connectWith(*trusting);
  EXPECT_TRUE(ok.done);
  EXPECT_EQ(ok.version, TLS1_3_VERSION);
  EXPECT_EQ(ok.verify, X509_V_OK);
  SSL_CTX_free(*trusting);

  // The system's roots alone do not know the test's certificate.
  auto system_only = engine::NewTlsClientContext("");
  ASSERT_TRUE(system_only.ok()) << system_only.error().message();
  Handshake refused = connectWith(*system_only);
  EXPECT_FALSE(refused.done);
  EXPECT_NE(refused.verify, X509_V_OK);
  SSL_CTX_free(*system_only);
}

TEST_F(TlsRoots, AppClientAndDownloadTrustTheDevCa) {
  app::HttpClientOptions options;
  options.extra_ca_file = caFile();
  app::HttpClient client(options);
  auto answer = client.Do(Context::Background(), {"GET", server_.url(), {}, std::nullopt});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");

  app::HttpClient untrusting({});
  EXPECT_FALSE(untrusting.Do(Context::Background(), {"GET", server_.url(), {}, std::nullopt}).ok());

  wintest::ScopedEnv dev_ca(L"ORVANTA_DEV_CA_FILE", ca_file_.wstring());
  std::string body;
  app::StreamHandlers handlers;
  handlers.on_body = [&](std::string_view bytes) {
    body.append(bytes);
    return true;
  };
  app::StreamResult got = app::StreamGet(Context::Background(), server_.url(), handlers);
  EXPECT_FALSE(got.transport_error) << got.transport_error.message();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(body, "ok");
}

// The Windows backend of platform/root_refresh.h: a root the client's copy of
// the ROOT store lacks is found by CertGetCertificateChain, and the client
// connects once more with it. The root enters the user's ROOT store after the
// client copied it, as Windows Update would add it while building the chain
// (Wine has no such update; a certificate no store knows gives nothing).
TEST_F(TlsRoots, TheChainEngineSuppliesAMissingRootAndTheClientRetries) {
  // A name of its own: a root a killed run left behind never stands in for it.
  const std::string rootName = "Orvanta fetched root " + std::to_string(::GetTickCount64());
  testing::Cert root(rootName.c_str(), nullptr, true);
  testing::Cert leaf("leaf", &root, false);
  const std::string rootDer = testing::der(root.x);

  LoopbackTlsServer server(leaf.x, leaf.key);
  app::HttpClient client({});
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(roots, nullptr);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(::CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE*>(rootDer.data()),
                                                 static_cast<DWORD>(rootDer.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 &added));
  ::CertControlStore(roots, 0, CERT_STORE_CTRL_COMMIT, nullptr);  // Wine writes its registry copy then
  // Wine's chain engine reads the stores once, when first asked: only after the add.
  testing::Cert stranger("Unknown root", nullptr, true);
  testing::Cert lost("lost", &stranger, false);
  EXPECT_TRUE(platform::FetchRootsFor({testing::der(lost.x)}).empty()) << "a root no store holds";
  auto fetched = platform::FetchRootsFor({testing::der(leaf.x)});
  auto answer = client.Do(Context::Background(), {"GET", server.url(), {}, std::nullopt});
  ::CertDeleteCertificateFromStore(added);  // the prefix is shared: the test root goes again
  ::CertControlStore(roots, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  ::CertCloseStore(roots, 0);
  EXPECT_EQ(fetched, std::vector<std::string>{rootDer});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->body, "ok");
}

}  // namespace
}  // namespace orv
