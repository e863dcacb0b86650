// What a VLESS node receives first on a new connection: the request header
// and, when the client's first bytes are already at hand, those bytes with it
// in one piece; a client that sends nothing first still gets its answer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <tuple>

#include "engine/dns/resolver.h"
#include "engine/outbounds/outbound.h"
#include "engine/outbounds/vless_wire.h"
#include "engine/transport/relay.h"
#include "unit/engine/peers.h"

namespace orv::testing {
int DataSegmentsIn(int fd);  // data_segments_in.cc
}  // namespace orv::testing

namespace orv::engine {
namespace {

using orv::testing::LoopbackServer;
using Local = asio::local::stream_protocol;

struct Seen {
  std::string nodeGot;   // what the node read before answering
  int nodeSegments = -1;  // in how many data segments it came
  std::string clientGot;      // what the client read until the end
};

// The client's end holds `first` (maybe nothing) before the relay starts;
// the node expects `expected` bytes, then answers.
Seen relayOnce(const std::string& first, std::size_t expected) {
  std::promise<std::pair<std::string, int>> read;
  // A node that answers the request with the response header and "pong".
  LoopbackServer node([&read, expected](int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (got.size() < expected) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    read.set_value({got, orv::testing::DataSegmentsIn(fd)});
    ::send(fd, "\0\0pong", 6, MSG_NOSIGNAL);
  });
  Resolver resolver(std::nullopt);
  VlessSettings s;
  s.address = "127.0.0.1";
  s.port = node.port();
  s.id[0] = 7;
  OutboundEnv env;
  env.resolver = &resolver;
  auto vless = MakeVless(s, env);
  EXPECT_TRUE(vless) << vless.error().message();
  if (!vless) return {};

  asio::io_context io;
  Local::socket app(io), client(io);
  asio::local::connect_pair(app, client);
  if (!first.empty()) asio::write(client, asio::buffer(first));
  Seen seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto remote = co_await (*vless)->Dial(*Destination::Parse("tcp:198.51.100.1:80"));
        if (!remote) co_return;
        SocketStream<Local::socket> local(std::move(app));
        co_await Relay(local, **remote, RelayLimits{});
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[64];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kNoThrow);
          seen.clientGot.append(buf, n);
          if (ec) break;
        }
        client.close();  // ends the relay's other direction
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  auto got = read.get_future();
  if (got.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    std::tie(seen.nodeGot, seen.nodeSegments) = got.get();
  }
  return seen;
}

TEST(VlessFirstBytes, HeaderLeavesWithBytesAtHandAndAloneWithout) {
  VlessSettings s;
  s.id[0] = 7;
  std::string header = vless::RequestHeader(s.id, vless::kCommandTcp, *Destination::Parse("tcp:198.51.100.1:80"));
  for (std::string first : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string()}) {
    Seen seen = relayOnce(first, header.size() + first.size());
    EXPECT_EQ(seen.nodeGot, header + first) << "client's first bytes: \"" << first << "\"";
    EXPECT_EQ(seen.nodeSegments, 1) << "client's first bytes: \"" << first << "\"";
    EXPECT_EQ(seen.clientGot, "pong") << "client's first bytes: \"" << first << "\"";
  }
}

}  // namespace
}  // namespace orv::engine
