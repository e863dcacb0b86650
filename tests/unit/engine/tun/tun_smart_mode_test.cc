// Smart mode through the adapter, inside a network namespace of the test's
// own: the stand-in backend's "smart" rules (the local network, geosite:cn
// and geoip:cn direct, the rest through the node) over list files the test
// writes, with apps resolving names through the adapter's DNS.
//
// IPv4's documentation ranges all lie in geoip:private, so the addresses
// that tell domestic from abroad are IPv6 ones: 2001:db8:86::20 (a.test's,
// listed as domestic) and 2001:db8::7 (what the DNS server gives any other
// name). Servers sit on the namespace's loopback, so the engine's sockets
// never enter the adapter: "direct" redirects to the domestic server (TCP
// and UDP on one port), and the node (v2ray) resolves b.test to loopback,
// where the server abroad listens. The answer, the outbound's counter and
// the node's access log tell which way each flow went.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "unit/engine/dat_writer.h"
#include "engine/engine.h"
#include "engine/stats.h"
#include "unit/engine/peers.h"
#include "support/sync.h"
#include "unit/engine/tun_app_flows.h"
#include "unit/ipc/temp_dir.h"

namespace orv::engine {
namespace {

using orv::testing::DnsResponder;
using orv::testing::LoopbackServer;
using orv::testing::UdpEchoServer;
using orv::testing::V2rayVless;
using namespace orv::engine::tunenv;

constexpr char kUuid[] = "4b1f0c6e-2d7a-4e91-8c35-6a0e9d2f7b18";
constexpr char kDomestic[] = "2001:db8:86::20";
constexpr char kAbroad[] = "2001:db8::7";
constexpr char kLocalNetwork[] = "192.0.2.1";

// The template's "smart" routing, with the DNS servers' own queries first:
// the server is on loopback, which is "direct", and that goes to the
// domestic site here.
std::string smartRouting() {
  std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/tools/devbackend/config-template.json");
  auto routing = nlohmann::json::parse(in)["routing"]["smart"];
  auto dnsRule = nlohmann::json::object({{"type", "field"}, {"inboundTag", {"dns-in"}}, {"outboundTag", "dns-servers"}});
  routing["rules"].insert(routing["rules"].begin(), dnsRule);
  return routing.dump();
}

std::string document(std::uint16_t domesticPort, std::uint16_t dnsPort, std::uint16_t nodePort) {
  return R"({"log":{"loglevel":"none"},"stats":{},
    "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}},
    "dns":{"tag":"dns-in","servers":[{"address":"127.0.0.1","port":)" +
         std::to_string(dnsPort) + R"(}]},
    "inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":")" +
         kAdapter + R"(","gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"dns":["172.19.0.2"]},
      "sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}],
    "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(nodePort) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]}},
      {"tag":"direct","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
         std::to_string(domesticPort) + R"("}},
      {"tag":"dns-servers","protocol":"freedom"},{"tag":"dns-out","protocol":"dns"}],
    "routing":)" + smartRouting() + "}";
}

// `name`'s IPv6 address as the adapter's DNS server answers it, "" for none.
std::string resolve(const std::string& name) {
  int s = ConnectTo("172.19.0.2", 53, SOCK_DGRAM);
  if (s < 0) return "";
  std::string q = DnsResponder::Query(5, name, 28);
  ::send(s, q.data(), q.size(), 0);
  char buf[512];
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  ::close(s);
  std::string a = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  if (DnsResponder::AnswerCount(a) != 1) return "";
  char text[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, a.data() + a.size() - 16, text, sizeof text) ? text : "";
}

std::string httpGet(const std::string& host) {
  std::string address = resolve(host);
  if (address.empty()) return host + " did not resolve";
  return Exchange(address.c_str(), 80, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

TEST(EngineTunSmartMode, DomesticAndLocalFlowsGoDirectTheRestThroughTheNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  if (::access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "needs v2ray (/usr/bin/v2ray) as the node";
  test::TempDir assets;
  test::WriteFile(assets.path() / "geosite.dat", test::GeoSiteDat({{"CN", {{2, "a.test", {}}}}}));
  test::WriteFile(assets.path() / "geoip.dat", test::GeoIpDat({{"CN", {"2001:db8:86::/48"}, false}}));
  std::string failure = orv::testing::RunInNewNetns([&]() -> std::string {
    ::setenv(kAssetDirEnv, assets.path().c_str(), 1);
    UdpEchoServer domesticUdp;
    LoopbackServer domestic(Answer("domestic"), domesticUdp.port());
    LoopbackServer abroad(Answer("abroad"), 80);
    DnsResponder dns({.names = {{"a.test", kDomestic}}});
    V2rayVless node(kUuid, false, {{"b.test", "127.0.0.1"}});
    if (!node.running()) return "the v2ray node did not start";
    auto inst = StartWithRoutes(document(domestic.port(), dns.port(), node.port()));
    if (!inst) return inst.error().message();
    const Stats& stats = *(*inst)->stats();
    auto sent = [&](const char* tag) { return stats.Value(OutboundCounterName(tag, true)).value_or(-1); };

    const std::string initial = QuicInitial("a.test");
    struct Case {
      const char* what;
      std::function<std::string()> flow;  // what the app got back
      std::string reply;
      const char* outbound;
    } cases[] = {
        {"a.test over HTTP, at the domestic address the adapter's DNS gave", [] { return httpGet("a.test"); },
         "domestic", "direct"},
        {"TLS naming a.test, to an address abroad", [] { return Exchange(kAbroad, 443, ClientHello("a.test")); },
         "domestic", "direct"},
        {"a QUIC Initial naming a.test, to an address abroad", [&] { return Datagram(kAbroad, 443, initial); },
         initial, "direct"},
        {"bytes naming nothing, to the domestic address", [] { return Exchange(kDomestic, 80, "hello"); },
         "domestic", "direct"},
        {"bytes naming nothing, to the local network", [] { return Exchange(kLocalNetwork, 80, "hello"); },
         "domestic", "direct"},
        // Last: the node's log then holds every flow it was given.
        {"b.test over HTTP, at the address abroad the adapter's DNS gave", [] { return httpGet("b.test"); },
         "abroad", "proxy"},
    };
    for (const auto& c : cases) {
      const std::int64_t direct = sent("direct"), proxy = sent("proxy");
      std::string got = c.flow();
      if (got != c.reply) return std::string(c.what) + ": got \"" + got + "\"";
      const bool wentDirect = sent("direct") > direct, wentProxy = sent("proxy") > proxy;
      if (wentDirect != (std::string(c.outbound) == "direct") || wentProxy != (std::string(c.outbound) == "proxy")) {
        return std::string(c.what) + ": not counted under \"" + c.outbound + "\" alone";
      }
    }
    // The node was asked for b.test by name, and for nothing domestic.
    if (!test::Eventually([&] { return node.AccessLog().find("accepted tcp:b.test:80") != std::string::npos; })) {
      return "the node's log does not show b.test: " + node.AccessLog();
    }
    std::string log = node.AccessLog();
    if (log.find("a.test") != std::string::npos || log.find("2001:db8:86") != std::string::npos ||
        log.find("192.0.2.1") != std::string::npos) {
      return "the node was given a domestic or local flow: " + log;
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orv::engine
