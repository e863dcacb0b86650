// Connections entering the adapter routed by the names their first bytes
// carry, inside a network namespace of the test's own. Servers sit on the
// namespace's loopback; a v2ray node resolves the test's names there, so a
// connection reaching the right server through it shows that the engine
// sent the name, not the address, to the node.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/engine.h"
#include "peers.h"
#include "sniff_craft.h"
#include "tun_datapath_env.h"

namespace orv::engine {
namespace {

using orv::testing::LoopbackServer;
using orv::testing::UdpEchoServer;
using orv::testing::V2rayVless;
using namespace orv::engine::tunenv;

constexpr char kUuid[] = "0d6e3f1c-5b7a-4c2e-9f41-3a8d2b6c7e10";

// Reads what the client sent first, then answers `reply`.
std::function<void(int)> answer(std::string reply) {
  return [reply](int fd) {
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  };
}

// Speaks first, as a server the client waits for.
std::function<void(int)> greet(std::string text) {
  return [text](int fd) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
}

// The first flight of a TLS client asking for `name`, made by OpenSSL.
std::string clientHello(const char* name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, name);
  SSL_connect(ssl);  // wants to read the answer: the hello is in `out`
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// A QUIC client's first Initial asking for `name`: OpenSSL's ClientHello in
// one CRYPTO frame, sealed with the Initial keys of a fixed connection ID.
std::string quicInitial(const char* name) {
  std::string records = clientHello(name);
  auto hello = std::span(reinterpret_cast<const std::uint8_t*>(records.data()), records.size()).subspan(5);
  sniff::craft::Initial initial;
  initial.frames = sniff::craft::CryptoFrame(0, hello);
  auto packet = sniff::craft::Seal(initial);
  return std::string(packet.begin(), packet.end());
}

// Sends one datagram to `ip`:`port` and returns the answer ("" when none came).
std::string datagram(const char* ip, std::uint16_t port, const std::string& payload) {
  int s = ConnectTo(ip, port, SOCK_DGRAM);
  if (s < 0) return "";
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(s, payload.data(), payload.size(), 0);
  std::string back(payload.size() + 1, '\0');
  ssize_t n = ::recv(s, back.data(), back.size(), 0);
  ::close(s);
  return n > 0 ? back.substr(0, static_cast<std::size_t>(n)) : "";
}

// Connects to `ip`:`port` in the namespace, sends `first` (if any) and
// returns what comes back before the server closes.
std::string exchange(const char* ip, std::uint16_t port, const std::string& first) {
  int s = ConnectTo(ip, port);
  if (s < 0) return std::string("connect: ") + std::strerror(-s);
  if (!first.empty()) ::send(s, first.data(), first.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return got;
}

TEST(EngineTunSniffing, ConnectionsAreRoutedByTheNamesTheyCarry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    LoopbackServer viaNode(answer("a.test via the node"), 443);
    LoopbackServer byHost(answer("b.test direct"));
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
        {"TLS naming a.test", 443, clientHello("a.test"), "a.test via the node"},
        {"HTTP naming b.test", 80, "GET / HTTP/1.1\r\nHost: B.test:80\r\n\r\n", "b.test direct"},
        {"a client waiting for the server", 80, "", "by address"},
    };
    for (const auto& c : cases) {
      std::string got = exchange("192.0.2.1", c.port, c.first);
      if (got != c.reply) return std::string(c.what) + ": got " + got;
    }
    // A QUIC Initial naming q.test reaches the echo only by its name: the
    // address's way (the first outbound) has no UDP server behind it.
    std::string initial = quicInitial("q.test");
    if (initial.empty()) return "could not seal a QUIC Initial";
    if (datagram("192.0.2.1", 443, initial) != initial) return "the QUIC Initial naming q.test was not routed by it";
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orv::engine
