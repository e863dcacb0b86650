/*
 * Measures delays, protects sockets and starts and stops the engine through the bridge, against
 * loopback servers, VLESS peers and, as root, a TUN adapter in a private network namespace. A
 * delay of zero or more is a measurement and -1 a failure. An Error is true when it holds a
 * failure, so a false one means success. The dial hook, the protector, the engine and the
 * environment are shared by the whole process, so a test that changes one puts it back for the
 * next.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "bridge/http_probe.h"
#include "engine/engine.h"
#include "peers.h"
#include "scoped_env.h"

namespace orv::bridge {
namespace {

using orv::testing::HttpHandler;
using orv::testing::LoopbackServer;

// With freedom the engine dials the destination itself, so these probes reach the loopback server
// with no node in between.
constexpr char kFreedom[] = R"({"protocol":"freedom","tag":"proxy"})";

std::string url(const LoopbackServer& s, const char* path = "/generate_204") {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST(MeasureDelay, TimesAGetThroughATemporaryEngine) {
  LoopbackServer ok(HttpHandler(204));
  LoopbackServer missing(HttpHandler(404));
  LoopbackServer redirect(HttpHandler(302));
  // Answers after 10 s, or not at all once the measurement hung up.
  LoopbackServer slow(HttpHandler(204, std::chrono::seconds(10)));

  std::int64_t ms = MeasureDelay(kFreedom, url(ok), 5000);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 5000);
  EXPECT_GE(MeasureDelay(kFreedom, url(redirect), 5000), 0);  // below 400, not followed
  // A prompt answer still counts as a failure when its status is 400 or above.
  EXPECT_EQ(MeasureDelay(kFreedom, url(missing), 5000), -1);
  // The 300 ms limit ends it, long before the answer.
  auto started = std::chrono::steady_clock::now();
  // The -1 alone would not tell a timeout from another failure. The elapsed time does: the handler
  // waits 10 s, so an end within 5 s comes from the limit, with slack for a busy machine.
  EXPECT_EQ(MeasureDelay(kFreedom, url(slow), 300), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(MeasureDelay, BadOutboundTextNeverStartsAnEngine) {
  LoopbackServer ok(HttpHandler(204));
  // The dial hook sees every socket an engine opens: none may be opened here.
  int dials = 0;
  // Returning an empty Error lets the dial go on, so the hook counts without interfering. It holds
  // a reference to the local counter and must be removed before the test returns.
  engine::SetDialControl([&dials](std::string_view, std::string_view, int) {
    ++dials;
    return Error();
  });
  // Joined objects and trailing text are refused although they begin with a usable outbound. The
  // last entry is a protocol the engine does know; it drops the traffic, so that probe fails
  // without a dial.
  for (const char* outbound : {R"({"protocol":"freedom"}{"protocol":"freedom"})", R"({"protocol":"freedom"} x)",
                               "[]", "", R"({"protocol":"socks"})", R"({"protocol":"blackhole"})"}) {
    EXPECT_EQ(MeasureDelay(outbound, url(ok), 2000), -1) << outbound;
  }
  EXPECT_EQ(MeasureDelay(kFreedom, "ftp://127.0.0.1/", 2000), -1);
  EXPECT_EQ(MeasureDelay(kFreedom, "http://127.0.0.1:1/", 2000), -1);  // refused
  engine::SetDialControl(nullptr);
  // This one dial also proves that the hook was live, so the calls before it really opened no
  // socket.
  EXPECT_EQ(dials, 1);  // the refused one only
  EXPECT_EQ(ok.accepted(), 0);
}

TEST(MeasureDelay, HttpsVerifiesTheServerAgainstTheDevCaFile) {
  const auto& cert = orv::testing::LoopbackCert();
  if (cert.certFile.empty()) GTEST_SKIP() << "the openssl tool could not make a test certificate";
  LoopbackServer tls(orv::testing::TlsHandler([](orv::testing::TlsIo& io) { orv::testing::HttpOver(io, 204); }));
  std::string https = "https://127.0.0.1:" + std::to_string(tls.port()) + "/generate_204";
  // A value inherited from the caller's environment could make the issuer known and spoil the
  // first check.
  unsetenv("ORVANTA_DEV_CA_FILE");
  EXPECT_EQ(MeasureDelay(kFreedom, https, 5000), -1);  // unknown issuer
  // Set between two probes of the same URL, so the variable has to be read for each measurement
  // and not kept from the first.
  setenv("ORVANTA_DEV_CA_FILE", cert.certFile.c_str(), 1);
  EXPECT_GE(MeasureDelay(kFreedom, https, 5000), 0);
  // The certificate names 127.0.0.1 and localhost, not this name.
  EXPECT_EQ(MeasureDelay(R"({"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + std::to_string(tls.port()) + R"("}})",
                         "https://other.test:" + std::to_string(tls.port()) + "/", 5000),
            -1);
  unsetenv("ORVANTA_DEV_CA_FILE");
}

// The relay closes its end of the socket pair when the node fails; the
// probe's next TLS write must then fail, never raise SIGPIPE (which would end
// the test process, as it would the service).
TEST(MeasureDelay, NodeDroppingTheHandshakeIsAFailureNotASignal) {
  auto target = ParseProbeUrl("https://127.0.0.1:443/");
  ASSERT_TRUE(target);
  auto client = ProbeClient::Make(*target);
  ASSERT_TRUE(client) << client.error().message();
  // Closed before the client hello, its first write.
  auto closedRelay = [](const Context&, const std::string&) -> Result<engine::Connection> {
    int pair[2];
    // With its peer end closed at once, a write to pair[0] meets a broken pipe, which raises
    // SIGPIPE unless the writer suppresses it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Error::New("socketpair");
    ::close(pair[1]);
    return engine::Connection(pair[0]);
  };
  EXPECT_FALSE((*client)->Get(Context().WithTimeout(std::chrono::seconds(5)), closedRelay));
  // Through an engine: a node that reads the hello and resets the connection.
  LoopbackServer resetting([](int fd) {
    // Linger on with a time of zero makes closing the socket send a reset instead of an orderly
    // end.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    char buf[64];
    (void)::read(fd, buf, sizeof buf);
  });
  // Where the reset lands among the probe's reads and writes varies, so one round could miss the
  // bad moment.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(MeasureDelay(kFreedom, "https://127.0.0.1:" + std::to_string(resetting.port()) + "/", 5000), -1);
  }
}

// The probe builds its engine from the node's outbound as it is, so every
// transport is measured the way the tunnel would carry it.
TEST(MeasureDelay, ThroughAVlessNodeOfEachTransport) {
  // The first two members set up the peer and the third is spliced into the outbound after its
  // settings, hence the leading comma. Both sides must describe the same transport.
  struct Case {
    bool tls;
    const char* network;
    const char* stream;
  } cases[] = {
      {false, "tcp", ""},
      {true, "tcp", R"(,"streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}})"},
      {false, "ws", R"(,"streamSettings":{"network":"ws","wsSettings":{"path":"/ray?ed=2048"}})"},
      {true, "ws", R"(,"streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/ray"},"tlsSettings":{"serverName":"localhost"}})"},
      {false, "http", R"(,"streamSettings":{"network":"http","httpSettings":{"path":"/ray","host":["a.test"]}})"},
      {true, "http", R"(,"streamSettings":{"network":"http","security":"tls","httpSettings":{"path":"/ray","host":["a.test"]},"tlsSettings":{"serverName":"localhost"}})"},
  };
  orv::testing::ScopedEnv devCa("ORVANTA_DEV_CA_FILE", orv::testing::LoopbackCert().certFile);
  for (const auto& c : cases) {
    // The path and host given here must match those in the stream texts. The plain ws case asks
    // for "/ray?ed=2048" and still has to reach "/ray".
    orv::testing::V2rayVless node("b831381d-6324-4d53-ad4f-8cda48b30811",
                                  orv::testing::V2rayVless::Options{c.tls, c.network, "/ray", {"a.test"}, {}});
    if (!node.running()) GTEST_SKIP() << "v2ray is not available as a VLESS peer";
    LoopbackServer ok(HttpHandler(204));
    std::string outbound = R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                           std::to_string(node.port()) +
                           R"(,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]})" + c.stream + "}";
    EXPECT_GE(MeasureDelay(outbound, url(ok), 5000), 0) << outbound;
    // One accepted connection shows that the request came out of the node and was not sent twice.
    EXPECT_EQ(ok.accepted(), 1) << outbound;
  }
}

TEST(ProtectControl, ConsultsTheInstalledProtector) {
  // Gives a fixed answer and counts how often it is asked; a negative descriptor is refused
  // whatever the answer.
  struct Protector : SocketProtector {
    bool answer;
    int calls = 0;
    explicit Protector(bool a) : answer(a) {}
    bool Protect(std::int32_t fd) override {
      ++calls;
      return answer && fd >= 0;
    }
  };
  // Without a protector the dial is allowed, not refused. Descriptor 7 need not be open, since the
  // stub looks at its sign alone.
  EXPECT_FALSE(protectControl("tcp", "1.2.3.4:80", 7));  // none installed
  auto refuse = std::make_shared<Protector>(false);
  SetSocketProtector(refuse);
  EXPECT_EQ(protectControl("tcp", "1.2.3.4:80", 7).message(), "protect socket failed");
  // Registered with the engine, the refusal aborts the probe's connection.
  RegisterDialControl();
  LoopbackServer ok(HttpHandler(204));
  EXPECT_EQ(MeasureDelay(kFreedom, url(ok), 2000), -1);
  EXPECT_EQ(ok.accepted(), 0);
  // Swapped without registering the hook again, so the hook must look up the current protector at
  // each dial.
  SetSocketProtector(std::make_shared<Protector>(true));
  EXPECT_GE(MeasureDelay(kFreedom, url(ok), 2000), 0);
  SetSocketProtector(nullptr);
  engine::SetDialControl(nullptr);
  // One direct call and one probe dial; the later probe asked its replacement. The test's own
  // shared_ptr keeps the counter readable after the swap.
  EXPECT_EQ(refuse->calls, 2);
}

TEST(Bridge, VersionAndName) {
  EXPECT_EQ(Version(), "0.1.0");
  EXPECT_EQ(EngineName(), "Orvanta Core");
}

TEST(Bridge, StartStopAndStatsWithATunAdapter) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a TUN adapter needs root (runs in a private network namespace)";
  // The body reports by its return value: an empty string passes, other text names the first check
  // that failed.
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    const std::string doc = R"({"inbounds":[{"tag":"tun-in","port":0,"protocol":"tun",
        "settings":{"name":"Orvanta","mtu":1500,"gateway":"172.19.0.1/30"}}],
      "log":{"access":"none","error":"","loglevel":"none"},
      "outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"direct","protocol":"freedom"}],
      "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}},"stats":{}})";
    if (IsRunning() || QueryStats() != R"({"downlink":0,"uplink":0})") return "not idle at first";
    // With -1 no descriptor is handed over, and the adapter named in the document has to appear by
    // itself.
    if (Error e = Start(doc, -1)) return "start: " + e.message();
    if (!IsRunning() || if_nametoindex("Orvanta") == 0) return "no running engine with its adapter";
    if (QueryStats() != R"({"downlink":0,"uplink":0})") return "stats: " + QueryStats();
    // The refused second start must leave the first engine intact, as the Stop below still has to
    // remove its adapter.
    Error again = Start(doc, -1);
    if (again.message() != "already running") return "second start: " + again.message();
    if (Error e = Stop()) return "stop: " + e.message();
    if (IsRunning() || if_nametoindex("Orvanta") != 0) return "adapter left after Stop";
    // Stopping with nothing running is no error, so callers may stop twice.
    if (Stop()) return "second stop reported an error";
    if (std::getenv(engine::kTunFdEnv) != nullptr) return "TUN variable left set";
    // A document without statistics reports zeros.
    if (Error e = Start(R"({"outbounds":[{"tag":"proxy","protocol":"freedom"}]})", -1)) return e.message();
    // Read while the engine runs but judged after Stop, so a mismatch does not leave it running.
    std::string stats = QueryStats();
    Stop();
    if (stats != R"({"downlink":0,"uplink":0})") return "stats without counters: " + stats;
    return "";
  });
  EXPECT_EQ(failure, "");
}

// A node member we do not speak fails the start before anything is set up:
// no adapter, no engine, and the message is the one the user reads.
TEST(Bridge, NodeMembersWeDoNotSpeakFailTheStartLeavingNothingInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a TUN adapter needs root (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    // The user text follows the id and the outbound text follows the settings, so each one not
    // empty starts with a comma.
    auto doc = [](const std::string& user, const std::string& outbound) {
      return R"({"inbounds":[{"tag":"tun-in","port":0,"protocol":"tun","settings":{"name":"Orvanta","gateway":"172.19.0.1/30"}}],
        "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,
        "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811")" + user + "}]}]}" + outbound + "}]}";
    };
    struct Case {
      std::string doc;
      std::string message;
    } cases[] = {
        {doc(R"(,"flow":"xtls-rprx-vision")", ""),
         R"(节点的流控 "xtls-rprx-vision"（outbounds[0].settings.vnext[0].users[0].flow）不受支持)"},
        {doc("", R"(,"streamSettings":{"security":"reality"})"),
         R"(节点的安全层 "reality"（outbounds[0].streamSettings.security）不受支持)"},
        {doc("", R"(,"streamSettings":{"network":"grpc"})"),
         R"(节点的传输方式 "grpc"（outbounds[0].streamSettings.network）不受支持)"},
        {doc("", R"(,"mux":{"enabled":true})"), R"(节点的多路复用 true（outbounds[0].mux.enabled）不受支持)"},
        {doc("", R"(,"streamSettings":{"tcpSettings":{"header":{"type":"http"}}})"),
         R"(节点的伪装头 "http"（outbounds[0].streamSettings.tcpSettings.header.type）不受支持)"},
    };
    for (const auto& c : cases) {
      Error e = Start(c.doc, -1);
      if (e.message() != c.message) return "start: got \"" + e.message() + "\", want \"" + c.message + "\"";
      // Checked after each refusal, so a leftover is reported with the case that caused it.
      if (IsRunning() || if_nametoindex("Orvanta") != 0) return "something was left after: " + c.message;
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(Bridge, StartFailuresLeaveNothingRunning) {
  EXPECT_FALSE(Start(R"({"outbounds":[]})", -1).message().empty());
  EXPECT_FALSE(IsRunning());
  // A handed-over descriptor is put into the engine's variable.
  ASSERT_FALSE(Start(R"({"outbounds":[{"tag":"proxy","protocol":"freedom"}]})", 42));
  // The descriptor travels as decimal text. This document has no tun inbound to use it.
  EXPECT_STREQ(std::getenv(engine::kTunFdEnv), "42");
  EXPECT_FALSE(Stop());
  // Stop clears the variable; otherwise a later start without a descriptor could find the old
  // number.
  EXPECT_EQ(std::getenv(engine::kTunFdEnv), nullptr);
}

}  // namespace
}  // namespace orv::bridge
