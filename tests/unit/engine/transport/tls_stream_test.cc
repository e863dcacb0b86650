#include "engine/transport/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "engine/transport/tls_roots.h"
#include "support/test_cert.h"
#include "unit/engine/peers.h"
#include "unit/engine/scoped_env.h"

namespace orv::engine {
namespace {

using orv::testing::LoopbackServer;
using orv::testing::ScopedEnv;

constexpr int kRecords = 200;
constexpr int kRecordSize = 1000;

struct Received {
  std::string bytes;
  std::error_code end;
};

// Everything the client reads from the server at `port` until the stream
// ends, in reads of up to 32 KiB as the relay makes them.
Received readAll(std::uint16_t port) {
  asio::io_context io;
  Received got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        auto ctx = MakeTlsClientContext();
        if (!ctx) co_return;
        auto stream = co_await TlsConnect(**ctx, std::move(socket), "127.0.0.1", "");
        if (!stream) co_return;
        std::string buf(32 * 1024, '\0');
        for (;;) {
          IoResult r = co_await (*stream)->ReadSome(asio::buffer(buf));
          got.bytes.append(buf.data(), r.n);
          if (r.ec) {
            got.end = r.ec;
            break;
          }
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  return got;
}

std::string records() {
  std::string all;
  for (int i = 0; i < kRecords; ++i) all += std::string(kRecordSize, static_cast<char>('a' + i % 26));
  return all;
}

// A read takes every record at hand; the server's close_notify, which
// arrives right behind the last of them, comes as the end after those bytes.
TEST(TlsStream, ManyRecordsThenTheEndComeInOrder) {
  const auto& cert = orv::testing::LoopbackCert();
  if (cert.certFile.empty()) GTEST_SKIP() << "the openssl tool could not make a test certificate";
  ScopedEnv devCa("ORVANTA_DEV_CA_FILE", cert.certFile);
  LoopbackServer server(orv::testing::TlsHandler([](orv::testing::TlsIo& io) {
    std::string all = records();
    for (int i = 0; i < kRecords; ++i) io.write(all.data() + i * kRecordSize, kRecordSize);
  }));
  Received got = readAll(server.port());
  EXPECT_TRUE(got.bytes == records()) << got.bytes.size() << " bytes";
  EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
}

// A node whose root the store lacks: the handshake says so with the node's
// certificates, and once the root is in the context's store (what the system
// supplies on Windows) the next connection verifies. What the node links do
// with it (one more connection, once) is shared code: root_refresh_test.cc.
TEST(TlsStream, AMissingRootIsReportedWithTheCertificatesSent) {
  orv::testing::Cert root("Orvanta test root", nullptr, true);
  orv::testing::Cert leaf("leaf", &root, false);
  SSL_CTX* serverCtx = orv::testing::ServerContext(leaf);
  LoopbackServer server([serverCtx](int fd) {
    SSL* ssl = SSL_new(serverCtx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  });
  auto ctx = NewTlsClientContext("");
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  asio::ssl::context client(*ctx);

  auto connect = [&](TlsCertificateFailure* failed) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket socket(io);
          co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
          ok = (co_await TlsConnect(client, std::move(socket), "127.0.0.1", "", true, failed)).ok();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    return ok;
  };
  TlsCertificateFailure failed;
  EXPECT_FALSE(connect(&failed));
  EXPECT_EQ(failed.verify, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(failed.chain, std::vector<std::string>{orv::testing::der(leaf.x)});
  // POSIX supplies nothing: no second connection.
  EXPECT_FALSE(RefreshSystemRootsAfter(client, failed));

  X509_STORE_add_cert(SSL_CTX_get_cert_store(client.native_handle()), root.x);
  TlsCertificateFailure none;
  EXPECT_TRUE(connect(&none));
  EXPECT_EQ(none.verify, X509_V_OK);
  SSL_CTX_free(serverCtx);
}

// A node's second connection resumes the session its first one received
// (a TLS 1.3 ticket), when the connections share a slot; without one each
// connection does the full handshake.
TEST(TlsStream, TheSecondConnectionToANodeResumesItsSession) {
  orv::testing::Cert root("Orvanta test root", nullptr, true);
  orv::testing::Cert leaf("leaf", &root, false);
  SSL_CTX* serverCtx = orv::testing::ServerContext(leaf);
  LoopbackServer server([serverCtx](int fd) {
    SSL* ssl = SSL_new(serverCtx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 && SSL_write(ssl, "hi", 2) == 2) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  });
  auto ctx = NewTlsClientContext("");
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  asio::ssl::context client(*ctx);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client.native_handle()), root.x);

  // Whether the connection resumed; its bytes must arrive either way.
  auto connect = [&](std::shared_ptr<TlsSessionSlot> slot) {
    asio::io_context io;
    std::optional<bool> reused;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket socket(io);
          co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
          auto stream = co_await TlsConnect(client, std::move(socket), "127.0.0.1", "", true, nullptr, slot);
          if (!stream) co_return;
          std::string got, buf(64, '\0');
          for (IoResult r; !r.ec;) {
            r = co_await (*stream)->ReadSome(asio::buffer(buf));
            got.append(buf.data(), r.n);
          }
          if (got == "hi") reused = TlsSessionReused(**stream);
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    return reused;
  };
  struct Case {
    const char* name;
    bool shared;
    std::vector<bool> reused;
  };
  for (const Case& c : {Case{"one slot", true, {false, true, true}}, Case{"no slot", false, {false, false}}}) {
    auto slot = c.shared ? std::make_shared<TlsSessionSlot>() : nullptr;
    for (std::size_t i = 0; i < c.reused.size(); ++i) {
      EXPECT_EQ(connect(slot), std::optional<bool>(c.reused[i])) << c.name << ", connection " << i;
    }
  }
  SSL_CTX_free(serverCtx);
}

}  // namespace
}  // namespace orv::engine
