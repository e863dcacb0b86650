// A chain whose root the store lacks: the system is asked once, what it gives is
// trusted, and the exchange runs once more, never in a loop (platform/root_refresh.h,
// the app's libcurl client). The POSIX system gives nothing, so there the first
// failure stands. Against a loopback TLS server whose certificate a test CA signed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/http_client.h"
#include "support/test_cert.h"
#include "platform/root_refresh.h"
#include "platform/system_roots.h"

namespace orv::app {
namespace {

using orv::testing::Cert;
using orv::testing::der;

// Answers each connection with a TLS handshake (the leaf alone, so the client
// needs the root) and a 200 once a request head is in; counts connections.
class LeafServer {
 public:
  explicit LeafServer(const Cert& leaf) {
    ctx_ = orv::testing::ServerContext(leaf);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe(stop_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LeafServer() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, 30000) <= 0 || p[1].revents) return;
      int s = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) continue;
      ++connections_;
      timeval limit{5, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, s);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[1024];
        int n;
        while (head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) head.append(buf, n);
        static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      ::close(s);
    }
  }

  SSL_CTX* ctx_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Verification results and what they lead to, with a system that always has the root.
TEST(RootRefresh, AsksOnceForAMissingRootOnly) {
  Cert root("Orvanta test root", nullptr, true);
  struct Case {
    long verify;
    bool asks;
  };
  const Case cases[] = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, true},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, true},
      {X509_V_OK, false},
      {X509_V_ERR_CERT_HAS_EXPIRED, false},
      {X509_V_ERR_HOSTNAME_MISMATCH, false},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false},  // no root to fetch for a lone self-signed one
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, false},
  };
  for (const auto& c : cases) {
    Cert leaf("leaf", &root, false);
    X509_STORE* store = X509_STORE_new();
    int asked = 0;
    platform::RootFetch fetch = [&](const std::vector<std::string>& chain) {
      ++asked;
      EXPECT_EQ(chain.front(), der(leaf.x));
      return std::vector<std::string>{der(root.x)};
    };
    EXPECT_EQ(platform::RefreshRootsAfterFailure(store, c.verify, {der(leaf.x)}, fetch), c.asks) << c.verify;
    EXPECT_EQ(asked, c.asks ? 1 : 0) << c.verify;
    // The same certificate again (another connection to the same server): not asked.
    EXPECT_FALSE(platform::RefreshRootsAfterFailure(store, c.verify, {der(leaf.x)}, fetch)) << c.verify;
    EXPECT_EQ(asked, c.asks ? 1 : 0) << c.verify;
    X509_STORE_free(store);
  }

  // A system without the root, and POSIX's, which has nothing to add.
  Cert leaf("leaf", &root, false);
  X509_STORE* store = X509_STORE_new();
  EXPECT_FALSE(platform::RefreshRootsAfterFailure(store, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, {der(leaf.x)},
                                                  [](const auto&) { return std::vector<std::string>{}; }));
  Cert other("other", &root, false);
  EXPECT_TRUE(platform::FetchRootsFor({der(other.x)}).empty());
  EXPECT_FALSE(platform::RefreshRootsAfterFailure(store, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, {der(other.x)}));
  X509_STORE_free(store);
}

HttpRequest get(const std::string& url) { return {"GET", url, {}, std::nullopt}; }

// The client: a root the system supplies makes the next connection verify; a
// wrong one, or none (POSIX), ends after one more connection at most.
TEST(RootRefresh, TheClientRetriesOnceWithTheSuppliedRoot) {
  Cert root("Orvanta test root", nullptr, true);
  Cert stranger("Another root", nullptr, true);
  struct Case {
    const char* what;
    const Cert* supplied;  // null: the system's own (nothing on POSIX)
    bool ok;
    int connections;
  };
  const Case cases[] = {{"the right root", &root, true, 2}, {"a wrong root", &stranger, false, 2},
                        {"the system's (none)", nullptr, false, 1}};
  for (const auto& c : cases) {
    Cert leaf("leaf", &root, false);  // each its own: a certificate is asked about once
    LeafServer server(leaf);
    int asked = 0;
    HttpClientOptions options;
    options.timeout = std::chrono::seconds(10);
    if (c.supplied) {
      options.root_fetch = [&](const std::vector<std::string>& chain) {
        ++asked;
        EXPECT_EQ(chain.front(), der(leaf.x)) << c.what;
        return std::vector<std::string>{der(c.supplied->x)};
      };
    }
    HttpClient client(options);
    auto answer = client.Do(Context::Background(), get(server.url()));
    EXPECT_EQ(answer.ok(), c.ok) << c.what << ": " << (answer.ok() ? "" : answer.error().message());
    EXPECT_EQ(server.connections(), c.connections) << c.what;
    EXPECT_EQ(asked, c.supplied ? 1 : 0) << c.what;
    if (c.ok) {
      EXPECT_EQ(answer->body, "ok");
      // Trusted from now on, without asking again.
      EXPECT_TRUE(client.Do(Context::Background(), get(server.url())).ok());
      EXPECT_EQ(asked, 1);
    }
  }
}

}  // namespace
}  // namespace orv::app
