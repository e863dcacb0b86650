#include "engine/transport/tls_stream.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace orv::engine
