#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/stats.h"
#include "unit/engine/instance_env.h"
#include "unit/engine/peers.h"
#include "unit/engine/scoped_env.h"

namespace orv::engine {
namespace {

using orv::testing::EchoHandler;
using orv::testing::LoopbackServer;
using orv::testing::ScopedEnv;
using orv::testing::V2rayVless;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
// TLS to the test peer under the name its throw-away certificate carries.
constexpr char kLocalhostTls[] = R"(,"streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}})";

std::string vlessDoc(std::uint16_t port, const std::string& uuid, const std::string& stream) {
  return R"({"log":{"loglevel":"none"},"stats":{},
    "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}},
    "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"users":[{"id":")" + uuid + R"(","encryption":"none"}]}]})" + stream + "}]}";
}


// Sends `payload` and reads until as many bytes came back or the stream ended.
std::string exchange(int fd, const std::string& payload) {
  timeval tv{10, 0};  // a stalled relay fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[8192];
  while (got.size() < payload.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

class VlessTest : public ::testing::TestWithParam<bool> {};

TEST_P(VlessTest, RelaysThroughV2rayAndCountsIntoTheProxyCounters) {
  bool tls = GetParam();
  V2rayVless server(kUuid, tls);
  if (!server.running()) GTEST_SKIP() << "v2ray is not available as a VLESS peer";
  ScopedEnv devCa("ORVANTA_DEV_CA_FILE", orv::testing::LoopbackCert().certFile);
  LoopbackServer echo(EchoHandler());
  std::string stream = tls ? R"(,"streamSettings":{"network":"tcp","security":"tls",
      "tlsSettings":{"serverName":"localhost","alpn":["http/1.1"]}})" : "";
  auto inst = StartInstance(vlessDoc(server.port(), kUuid, stream));
  ASSERT_TRUE(inst);
  for (const char* host : {"127.0.0.1", "localhost"}) {  // IPv4 and domain address forms
    auto conn = inst->Dial(Shortly(), std::string("tcp:") + host + ":" + std::to_string(echo.port()));
    ASSERT_TRUE(conn) << conn.error().message();
    std::string payload(50000, 'v');
    EXPECT_EQ(exchange(conn->fd(), payload), payload) << host;
  }
  EXPECT_EQ(inst->stats()->Value("outbound>>>proxy>>>traffic>>>uplink"), 100000);
  EXPECT_EQ(inst->stats()->Value("outbound>>>proxy>>>traffic>>>downlink"), 100000);
}

// Sends each payload as one datagram and expects it back whole.
void expectEchoedDatagrams(int fd, const std::vector<std::size_t>& sizes) {
  for (std::size_t size : sizes) {
    std::string payload(size, static_cast<char>('a' + size % 26));
    ASSERT_EQ(::send(fd, payload.data(), payload.size(), 0), static_cast<ssize_t>(size));
    std::string got(65536, '\0');
    ssize_t n = ::recv(fd, got.data(), got.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(size));
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, payload) << size;
  }
}

TEST_P(VlessTest, CarriesDatagramsWithTheUdpCommand) {
  bool tls = GetParam();
  V2rayVless server(kUuid, tls);
  if (!server.running()) GTEST_SKIP() << "v2ray is not available as a VLESS peer";
  ScopedEnv devCa("ORVANTA_DEV_CA_FILE", orv::testing::LoopbackCert().certFile);
  orv::testing::UdpEchoServer echo;
  std::string stream = tls ? kLocalhostTls : "";
  auto inst = StartInstance(vlessDoc(server.port(), kUuid, stream));
  ASSERT_TRUE(inst);
  auto flow = inst->DialPacket(Shortly(), "udp:127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(flow) << flow.error().message();
  timeval tv{5, 0};
  ::setsockopt(flow->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Boundaries survive the 2-byte length framing, up to a full-size packet.
  expectEchoedDatagrams(flow->fd(), {1, 1400, 3, 1200});
  EXPECT_EQ(inst->stats()->Value("outbound>>>proxy>>>traffic>>>uplink"), 2604);
}

// Once the headers are through, plain VLESS bytes move socket to socket in
// the kernel: a stream both ways at once keeps its order and is counted.
TEST_P(VlessTest, BulkBothWaysAtOnceKeepsOrderAndCounts) {
  bool tls = GetParam();
  V2rayVless server(kUuid, tls);
  if (!server.running()) GTEST_SKIP() << "v2ray is not available as a VLESS peer";
  ScopedEnv devCa("ORVANTA_DEV_CA_FILE", orv::testing::LoopbackCert().certFile);
  LoopbackServer echo(EchoHandler());
  std::string stream = tls ? kLocalhostTls : "";
  auto inst = StartInstance(vlessDoc(server.port(), kUuid, stream));
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(Shortly(), "tcp:127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(conn) << conn.error().message();
  timeval tv{10, 0};
  ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A stalled relay ends the writer too, not only the read loop.
  ::setsockopt(conn->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string payload(3 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 65536);
  std::thread writer([&] { ::send(conn->fd(), payload.data(), payload.size(), MSG_NOSIGNAL); });
  std::string got;
  char buf[65536];
  for (ssize_t n; got.size() < payload.size() && (n = ::read(conn->fd(), buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.size() < payload.size()) ::shutdown(conn->fd(), SHUT_RDWR);  // wakes a writer still blocked
  writer.join();
  ASSERT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  auto size = static_cast<std::int64_t>(payload.size());
  EXPECT_EQ(inst->stats()->Value("outbound>>>proxy>>>traffic>>>uplink"), size);
  EXPECT_EQ(inst->stats()->Value("outbound>>>proxy>>>traffic>>>downlink"), size);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, VlessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "tcp"; });

TEST(Vless, WrongUserOrUnverifiedServerCarriesNothing) {
  V2rayVless server(kUuid, true);
  if (!server.running()) GTEST_SKIP() << "v2ray is not available as a VLESS peer";
  LoopbackServer echo(EchoHandler());
  std::string dest = "tcp:127.0.0.1:" + std::to_string(echo.port());
  ScopedEnv devCa("ORVANTA_DEV_CA_FILE", orv::testing::LoopbackCert().certFile);
  // A name the certificate does not carry fails verification at dial time.
  auto wrongName = StartInstance(vlessDoc(server.port(), kUuid,
                                  R"(,"streamSettings":{"security":"tls","tlsSettings":{"serverName":"other.test"}})"));
  auto refused = wrongName->Dial(Shortly(), dest);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("tls handshake"), std::string::npos) << refused.error().message();
  // An unknown user: the server drops the connection, nothing reaches the echo server.
  auto stranger = StartInstance(vlessDoc(server.port(), "00000000-0000-4000-8000-000000000000", kLocalhostTls));
  auto conn = stranger->Dial(Shortly(), dest);
  ASSERT_TRUE(conn);
  EXPECT_EQ(exchange(conn->fd(), "hello"), "");
  unsetenv("ORVANTA_DEV_CA_FILE");
  // Without the test CA the system store does not know the server.
  auto untrusted = StartInstance(vlessDoc(server.port(), kUuid, kLocalhostTls));
  EXPECT_FALSE(untrusted->Dial(Shortly(), dest));
  EXPECT_EQ(echo.accepted(), 0);
}

}  // namespace
}  // namespace orv::engine
