#include "engine/transport/tls_roots.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "unit/engine/peers.h"
#include "unit/engine/scoped_env.h"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using orv::testing::LoopbackServer;
using orv::testing::ScopedEnv;

// X509_V_OK when a fresh context verifies the loopback server for 127.0.0.1.
long verifyLoopback(std::uint16_t port) {
  auto ctx = NewTlsClientContext("");
  if (!ctx) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  long result = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(*ctx);
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    if (SSL_connect(ssl) == 1) {
      char byte;
      SSL_read(ssl, &byte, 1);  // until the server's close, so it never writes to a closed socket
    }
    result = SSL_get_verify_result(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(*ctx);
  return result;
}

// The roots come from a bundle named by SSL_CERT_FILE, or from a folder only
// when it holds hash links; a folder without them never stands in for the
// bundle, and verification stays on throughout.
TEST(TlsRoots, BundleFromSslCertFileOrAHashedFolder) {
  const auto& cert = orv::testing::LoopbackCert();
  if (cert.certFile.empty()) GTEST_SKIP() << "the openssl tool could not make a test certificate";
  LoopbackServer server(orv::testing::TlsHandler([](orv::testing::TlsIo&) {}));
  fs::path root = fs::path(cert.certFile).parent_path() / "roots";
  fs::create_directories(root / "empty");
  fs::create_directories(root / "hashed");
  FILE* f = std::fopen(cert.certFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(x, nullptr);
  char link[16];
  std::snprintf(link, sizeof link, "%08lx.0", X509_subject_name_hash(x));
  X509_free(x);
  fs::remove(root / "hashed" / link);
  fs::create_symlink(cert.certFile, root / "hashed" / link);
  {
    ScopedEnv file("SSL_CERT_FILE", cert.certFile);
    ScopedEnv dir("SSL_CERT_DIR", (root / "empty").string());
    EXPECT_EQ(verifyLoopback(server.port()), X509_V_OK) << "bundle named by SSL_CERT_FILE";
  }
  {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", (root / "hashed").string());
    EXPECT_EQ(verifyLoopback(server.port()), X509_V_OK) << "hashed folder";
  }
  {
    // The system bundle is loaded instead, and it does not know this server.
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", (root / "empty").string());
    EXPECT_EQ(verifyLoopback(server.port()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace orv::engine
