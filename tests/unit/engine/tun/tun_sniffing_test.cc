// Connections entering the adapter routed by the names their first bytes
// carry, inside a network namespace of the test's own. Servers sit on the
// namespace's loopback; a v2ray node resolves the test's names there, so a
// connection reaching the right server through it shows that the engine
// sent the name, not the address, to the node.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/engine.h"
#include "unit/engine/peers.h"
#include "unit/engine/tun_app_flows.h"

namespace orv::engine {
namespace {

using orv::testing::LoopbackServer;
using orv::testing::UdpEchoServer;
using orv::testing::V2rayVless;
using namespace orv::engine::tunenv;

constexpr char kUuid[] = "0d6e3f1c-5b7a-4c2e-9f41-3a8d2b6c7e10";

// Speaks first, as a server the client waits for.
std::function<void(int)> greet(std::string text) {
  return [text](int fd) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
}

TEST(EngineTunSniffing, ConnectionsAreRoutedByTheNamesTheyCarry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    LoopbackServer viaNode(Answer("a.test via the node"), 443);
    LoopbackServer byHost(Answer("b.test direct"));
    LoopbackServer byAddress(greet("by address"));
    UdpEchoServer quicEcho;
    V2rayVless node(kUuid, false, {{"a.test", "127.0.0.1"}});
    if (!node.running()) return "";  // v2ray missing: nothing to check against
    auto local = [](std::uint16_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
    std::string doc = R"({"log":{"loglevel":"none"},
      "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" +
                      std::string(kAdapter) + R"(","gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"]},
        "sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}],
      "outbounds":[{"tag":"by-address","protocol":"freedom","settings":{"redirect":)" +
                      local(byAddress.port()) + R"(}},
        {"tag":"b-direct","protocol":"freedom","settings":{"redirect":)" +
                      local(byHost.port()) + R"(}},
        {"tag":"quic-echo","protocol":"freedom","settings":{"redirect":)" +
                      local(quicEcho.port()) + R"(}},
        {"tag":"node","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(node.port()) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]}}],
      "routing":{"rules":[
        {"type":"field","domain":["full:a.test"],"outboundTag":"node"},
        {"type":"field","domain":["full:b.test"],"outboundTag":"b-direct"},
        {"type":"field","domain":["full:q.test"],"network":"udp","outboundTag":"quic-echo"}]}})";
    auto inst = StartWithRoutes(doc);
    if (!inst) return inst.error().message();
    struct Case {
      const char* what;
      std::uint16_t port;
      std::string first;
      const char* reply;
    } cases[] = {
        {"TLS naming a.test", 443, ClientHello("a.test"), "a.test via the node"},
        {"HTTP naming b.test", 80, "GET / HTTP/1.1\r\nHost: B.test:80\r\n\r\n", "b.test direct"},
        {"a client waiting for the server", 80, "", "by address"},
    };
    for (const auto& c : cases) {
      std::string got = Exchange("192.0.2.1", c.port, c.first);
      if (got != c.reply) return std::string(c.what) + ": got " + got;
    }
    // A QUIC Initial naming q.test reaches the echo only by its name: the
    // address's way (the first outbound) has no UDP server behind it.
    std::string initial = QuicInitial("q.test");
    if (initial.empty()) return "could not seal a QUIC Initial";
    if (Datagram("192.0.2.1", 443, initial) != initial) return "the QUIC Initial naming q.test was not routed by it";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// Through a node the app's connection opens before the node has tried the
// destination. A destination the node cannot open (a refused port) then ends
// the connection with a reset, as a refusal is, not with a clean end that
// programs read as an empty answer.
TEST(EngineTunSniffing, ADestinationTheNodeCannotOpenEndsInAReset) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  if (::access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "needs v2ray (/usr/bin/v2ray) as the node";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    V2rayVless node(kUuid, false, {{"refused.test", "127.0.0.1"}, {"open.test", "127.0.0.1"}});
    if (!node.running()) return "the v2ray node did not start";
    LoopbackServer open(Answer("open"));
    const std::uint16_t closed = orv::testing::FreeLoopbackPort();  // nothing listens there
    std::string doc = R"({"log":{"loglevel":"none"},
      "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" +
                      std::string(kAdapter) + R"(","gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"]},
        "sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}],
      "outbounds":[{"tag":"node","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(node.port()) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]}}]})";
    auto inst = StartWithRoutes(doc);
    if (!inst) return inst.error().message();
    // What a destination that answers gives, through the same node.
    for (const char* ip : {"192.0.2.1", "2001:db8::1"}) {
      std::string got = Exchange(ip, open.port(), "GET / HTTP/1.1\r\nHost: open.test\r\n\r\n");
      if (got != "open") return std::string("open.test via ") + ip + ": got \"" + got + "\"";
    }
    for (const char* ip : {"192.0.2.1", "2001:db8::1"}) {
      int s = ConnectTo(ip, closed);
      if (s < 0) return std::string("connect via ") + ip + ": " + std::strerror(-s);
      std::string request = "GET / HTTP/1.1\r\nHost: refused.test\r\n\r\n";
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
      char c;
      ssize_t n = ::recv(s, &c, 1, 0);  // the node gives up within a few seconds
      int err = errno;
      ::close(s);
      if (n != -1 || err != ECONNRESET) {
        return std::string("refused.test via ") + ip + ": recv gave " + std::to_string(n) +
               (n == 0 ? " (a clean end)" : n < 0 ? std::string(" (") + std::strerror(err) + ")" : "");
      }
    }
    if (node.AccessLog().find("refused.test") == std::string::npos) {
      return "the node was not asked for refused.test: " + node.AccessLog();
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orv::engine
