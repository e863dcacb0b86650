// VLESS under WebSocket and HTTP/2, plain and with TLS, against Debian's
// v2ray as the node; the TLS settings node documents carry.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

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

// Both ends use this id: the peer is started with it and nodeDoc() writes it into the outbound's
// user, so changing it here keeps them in agreement.
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Per direction, both directions at once; each case takes about a second.
constexpr std::size_t kBulkBytes = 50 << 20;

// `stream` and `log` are spliced in unescaped, so each must be a complete JSON value. The "proxy"
// tag and the two policy switches belong together with the counter names the bulk test reads
// ("outbound>>>proxy>>>traffic>>>uplink"); renaming the tag means renaming them there too.
std::string nodeDoc(std::uint16_t port, const std::string& stream, const std::string& log = R"({"loglevel":"none"})") {
  return R"({"log":)" + log + R"(,"stats":{},
    "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}},
    "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]},"streamSettings":)" +
         stream + "}]}";
}

// The result is the raw digest, 32 bytes and not hex text, so it is fit for comparing but not for
// printing.
std::string sha256(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Writes `payload` and reads as much back at the same time; what came back.
std::string echoBothWays(int fd, const std::string& payload) {
  timeval tv{20, 0};  // a stalled relay fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Writing needs its own thread: if a large payload were sent in full before the first read, the
  // echoed bytes would fill the socket buffers, the echo server would block on its send and stop
  // reading, and both sides would wait on each other.
  std::thread writer([&] { ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL); });
  std::string got;
  std::vector<char> buf(65536);
  // Ends early on end of stream, an error or the receive timeout, so the result may be short;
  // callers find that by comparing it with what they sent.
  for (ssize_t n; got.size() < payload.size() && (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (got.size() < payload.size()) ::shutdown(fd, SHUT_RDWR);  // wakes a writer still blocked
  writer.join();
  return got;
}

// The two ends may spell one transport differently: in the "h2" case the server is configured with
// "http" while our document says "h2".
struct TransportCase {
  const char* name;
  const char* network;  // the node's
  bool tls;
  const char* stream;   // our document's streamSettings
};

// Each node document as backends write them: early data in the ws path,
// a Host header, members that change nothing.
const TransportCase kTransports[] = {
    {"ws", "ws", false,
     R"({"network":"ws","wsSettings":{"path":"/ray?ed=2048","headers":{"Host":"cdn.test","User-Agent":"x"}},
         "sockopt":{"mark":255,"tcpFastOpen":true}})"},
    {"wss", "ws", true,
     R"({"network":"ws","security":"tls","wsSettings":{"path":"/ray"},
         "tlsSettings":{"serverName":"localhost","alpn":["h2","http/1.1"],"fingerprint":"chrome"}})"},
    {"h2c", "http", false, R"({"network":"http","httpSettings":{"path":"/ray","host":["a.test","a.test"]}})"},
    {"h2", "http", true,
     R"({"network":"h2","security":"tls","httpSettings":{"path":"/ray","host":"a.test"},
         "tlsSettings":{"serverName":"localhost","allowInsecure":false}})"},
};

class VlessTransportTest : public ::testing::TestWithParam<TransportCase> {
 protected:
  // The server side of the case. The accepted host matters to the http network only, since the
  // peer's ws settings carry just a path; that is why the "ws" case can send another Host header
  // and still connect.
  V2rayVless::Options node() const {
    return V2rayVless::Options{GetParam().tls, GetParam().network, "/ray", {"a.test"}, {}};
  }
};

TEST_P(VlessTransportTest, BulkBothWaysAtOnceArrivesWholeAndIsCounted) {
  V2rayVless server(kUuid, node());
  if (!server.running()) GTEST_SKIP() << "v2ray is not available as a VLESS peer";
  // Names the self-signed certificate that the TLS peers present. It is set for the plain cases as
  // well, where the call merely creates the certificate.
  ScopedEnv devCa("ORVANTA_DEV_CA_FILE", orv::testing::LoopbackCert().certFile);
  LoopbackServer echo(EchoHandler());
  auto inst = StartInstance(nodeDoc(server.port(), GetParam().stream));
  ASSERT_TRUE(inst);
  auto conn = inst->Dial(Shortly(), "tcp:127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(conn) << conn.error().message();
  std::string payload(kBulkBytes, '\0');
  // A xorshift generator with a fixed seed gives the same payload on every run. The seed must not
  // be zero, because the state would then stay zero. Bytes without a short repeating pattern let
  // the digest reveal chunks that were swapped or duplicated at an unchanged total length.
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    payload[i] = static_cast<char>(x);
  }
  std::string got = echoBothWays(conn->fd(), payload);
  ASSERT_EQ(got.size(), payload.size());
  // Comparing digests inside EXPECT_TRUE keeps a mismatch from dumping two 50 MiB strings into the
  // test output.
  EXPECT_TRUE(sha256(got) == sha256(payload));
  // The counters must equal the payload exactly, 52428800 bytes in each direction, so counting
  // protocol headers, WebSocket or HTTP/2 framing or TLS records would fail here.
  auto size = static_cast<std::int64_t>(payload.size());
  EXPECT_EQ(inst->stats()->Value("outbound>>>proxy>>>traffic>>>uplink"), size);
  EXPECT_EQ(inst->stats()->Value("outbound>>>proxy>>>traffic>>>downlink"), size);
}

TEST_P(VlessTransportTest, CarriesDatagramsAndDomainDestinations) {
  V2rayVless server(kUuid, node());
  if (!server.running()) GTEST_SKIP() << "v2ray is not available as a VLESS peer";
  ScopedEnv devCa("ORVANTA_DEV_CA_FILE", orv::testing::LoopbackCert().certFile);
  LoopbackServer echo(EchoHandler());
  orv::testing::UdpEchoServer udpEcho;
  auto inst = StartInstance(nodeDoc(server.port(), GetParam().stream));
  ASSERT_TRUE(inst);
  // A short exchange where the server learns the destination by name.
  auto conn = inst->Dial(Shortly(), "tcp:localhost:" + std::to_string(echo.port()));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(echoBothWays(conn->fd(), "hello"), "hello");
  auto flow = inst->DialPacket(Shortly(), "udp:127.0.0.1:" + std::to_string(udpEcho.port()));
  ASSERT_TRUE(flow) << flow.error().message();
  // A lost datagram makes recv return -1 after five seconds, which fails the length check instead
  // of blocking for good.
  timeval tv{5, 0};
  ::setsockopt(flow->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A small datagram after a large one shows that boundaries survive the stream transport: joined
  // or split datagrams would come back with another length. The 2048-byte receive buffer exceeds
  // the largest size, so an overlong reply is noticed too.
  for (std::size_t size : {1u, 1400u, 3u}) {
    std::string datagram(size, 'd');
    ASSERT_EQ(::send(flow->fd(), datagram.data(), size, 0), static_cast<ssize_t>(size));
    std::string back(2048, '\0');
    EXPECT_EQ(::recv(flow->fd(), back.data(), back.size(), 0), static_cast<ssize_t>(size));
  }
}

// The generator turns the case's name into the test's suffix, so names in the table must be unique
// and made of characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Transports, VlessTransportTest, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

// What the node turns away shows at dial time, in words that say why.
TEST(VlessTransport, ServerRefusingTheRequestFailsTheDialNamingTheAnswer) {
  // The server below accepts path "/ray" and, over http, host "a.test". The cases send a wrong
  // path, a wrong host and no host at all, and each must be refused.
  struct Case {
    const char* network;
    const char* stream;
    const char* error;
  } cases[] = {
      {"ws", R"({"network":"ws","wsSettings":{"path":"/other"}})", R"(websocket upgrade: the server answered "HTTP/1.1 404 Not Found")"},
      {"http", R"({"network":"http","httpSettings":{"path":"/ray","host":["b.test"]}})", "http/2: the server answered status 404"},
      {"http", R"({"network":"http","httpSettings":{"path":"/ray"}})", "http/2: the server answered status 404"},
  };
  for (const auto& c : cases) {
    V2rayVless server(kUuid, V2rayVless::Options{false, c.network, "/ray", {"a.test"}, {}});
    if (!server.running()) GTEST_SKIP() << "v2ray is not available as a VLESS peer";
    LoopbackServer echo(EchoHandler());
    auto inst = StartInstance(nodeDoc(server.port(), c.stream));
    ASSERT_TRUE(inst);
    auto conn = inst->Dial(Shortly(), "tcp:127.0.0.1:" + std::to_string(echo.port()));
    ASSERT_FALSE(conn) << c.stream;
    EXPECT_NE(conn.error().message().find(c.error), std::string::npos) << conn.error().message() << "\n want: " << c.error;
    // The refusal has to come before any relaying, so the destination must not have seen a
    // connection.
    EXPECT_EQ(echo.accepted(), 0);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search resumes one character after each match, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Trust as the node document sets it, with no dev CA: a pinned CA alone, the
// system store alone (which does not know the test CA), or no check at all,
// said once in the log however many connections follow.
TEST(VlessTransport, TlsTrustFollowsTheNodeDocument) {
  V2rayVless server(kUuid, V2rayVless::Options{true, "ws", "/ray", {}, {}});
  if (!server.running()) GTEST_SKIP() << "v2ray is not available as a VLESS peer";
  // A value inherited from the environment could vouch for the test certificate and hide what the
  // document alone permits.
  unsetenv("ORVANTA_DEV_CA_FILE");
  LoopbackServer echo(EchoHandler());
  std::string pemLines;
  {
    std::ifstream in(orv::testing::LoopbackCert().certFile);
    // Turns each PEM line into a JSON string, so lines A and B become "A","B", ready to stand
    // inside the "certificate" array. PEM text has no characters that need escaping.
    for (std::string line; std::getline(in, line);) pemLines += (pemLines.empty() ? "\"" : ",\"") + line + "\"";
  }
  // mkstemp fills in the name within this array. Only the path is needed afterwards, so the
  // descriptor is closed at once.
  char logPath[] = "/tmp/orv-engine-log-XXXXXX";
  ::close(::mkstemp(logPath));
  std::string log = std::string(R"({"loglevel":"warning","error":")") + logPath + "\"}";
  // `tls` continues the tlsSettings object after serverName, so a fragment that isn't empty must
  // begin with a comma.
  auto doc = [&](const std::string& tls) {
    return nodeDoc(server.port(), R"({"network":"ws","security":"tls","wsSettings":{"path":"/ray"},"tlsSettings":{"serverName":"localhost")" +
                                      tls + "}}",
                   log);
  };
  std::string dest = "tcp:127.0.0.1:" + std::to_string(echo.port());
  // Without the system store and without a certificate of its own, the fourth document leaves
  // nothing to trust; that must fail the dial, not switch the check off.
  struct Case {
    std::string tls;
    bool connects;
  } cases[] = {
      {R"(,"disableSystemRoot":true,"certificates":[{"usage":"verify","certificate":[)" + pemLines + "]}]", true},
      {R"(,"certificates":[{"usage":"verify","certificate":[)" + pemLines + "]}]", true},
      {"", false},
      {R"(,"disableSystemRoot":true)", false},
      {R"(,"allowInsecure":true)", true},
  };
  for (const auto& c : cases) {
    auto inst = StartInstance(doc(c.tls));
    ASSERT_TRUE(inst);
    // Two dials per instance are what give the log check its meaning: the allowInsecure case
    // connects twice, yet the shared log file must hold the warning exactly once.
    for (int i = 0; i < 2; ++i) {
      auto conn = inst->Dial(Shortly(), dest);
      EXPECT_EQ(bool(conn), c.connects) << c.tls << (conn ? "" : " -> " + conn.error().message());
    }
  }
  EXPECT_EQ(count(readFile(logPath), "allowInsecure: the server's certificate is not verified"), 1u) << readFile(logPath);
  std::remove(logPath);
}

}  // namespace
}  // namespace orv::engine
