/*
 * Feeds JSON documents to LoadConfig and checks either the typed Config that comes back or the
 * message it fails with. One complete document and a minimal one show how text becomes fields,
 * defaults and normalized values. Tables of small documents then cover the refusals: general ones
 * are matched by a part of the message, node members by the whole of it, because users read those.
 * The last test covers a limit that the dns and routing sections share. In the tables that mix
 * both outcomes, an empty expected error means that the document has to load.
 */
#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "engine/engine.h"
#include "engine/matching/domain_regexp.h"

namespace orv::engine {
namespace {

// The shape the app sends and the service's sanitizer lets through.
constexpr char kFullDocument[] = R"({
  "dns": {"servers": ["223.5.5.5", {"address": "8.8.8.8", "port": 53, "domains": ["geosite:google"]}],
          "hosts": {"Example.Test": "127.0.0.1"}, "queryStrategy": "UseIPv4"},
  "inbounds": [{"tag": "tun-in", "port": 0, "protocol": "tun",
                "settings": {"name": "Orvanta", "mtu": 1400, "gateway": "172.19.0.1/30", "dns": ["172.19.0.2"],
                             "autoSystemRoutingTable": ["0.0.0.0/0", "::/0"], "autoSystemWfpBlockLeak": true},
                "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}}],
  "log": {"access": "none", "error": "", "loglevel": "warning"},
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "node.example", "port": 443,
                             "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none", "level": 0}]}]},
     "streamSettings": {"network": "tcp", "security": "tls",
                        "tlsSettings": {"serverName": "node.example", "alpn": ["h2", "http/1.1"]}}},
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
    {"tag": "block", "protocol": "blackhole", "settings": {"response": {"type": "http"}}},
    {"tag": "dns-out", "protocol": "dns"}],
  "policy": {"levels": {"0": {"handshake": 4, "connIdle": 300}},
             "system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
    {"type": "field", "port": 53, "network": "udp", "outboundTag": "dns-out"},
    {"type": "field", "ip": ["geoip:private", "geoip:cn", "10.0.0.0/8"], "outboundTag": "direct"},
    {"type": "field", "domain": ["geosite:cn", "domain:example.cn", "full:a.test", "keyword:baidu", "regexp:^x\\.", "plain"],
     "outboundTag": "direct"},
    {"type": "field", "port": "1000-2000,8080", "outboundTag": "block"}]},
  "stats": {}
})";

// Walks the complete document section by section. The size checks are ASSERTs because the lines
// after them index into those lists, and a wrong size must end the test before an access out of
// range.
TEST(EngineConfig, LoadsTheVocabularyTheAppSends) {
  auto cfg = LoadConfig(kFullDocument);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Refers into the object that cfg holds, so cfg has to stay alive for as long as c is used.
  const Config& c = **cfg;
  EXPECT_TRUE(c.stats);
  EXPECT_TRUE(c.policy.statsOutboundUplink && c.policy.statsOutboundDownlink);
  ASSERT_TRUE(c.tun);
  EXPECT_EQ(c.tun->name, "Orvanta");
  EXPECT_EQ(c.tun->mtu, 1400);
  // The document gives the gateway as a single string, which loads as a list of one; an array is
  // taken too, as the refusal table below shows.
  ASSERT_EQ(c.tun->gateway.size(), 1u);
  EXPECT_EQ(c.tun->gateway[0].ToString(), "172.19.0.1/30");
  // One entry for each prefix of autoSystemRoutingTable, here the IPv4 and the IPv6 default route.
  EXPECT_EQ(c.tun->routes.size(), 2u);
  ASSERT_EQ(c.outbounds.size(), 4u);
  // The settings are a variant chosen by the outbound's protocol; std::get throws if the first
  // outbound loaded as another kind.
  const auto& vless = std::get<VlessSettings>(c.outbounds[0].settings);
  EXPECT_EQ(vless.port, 443);
  // The id is kept as 16 bytes in the order of its text: "b831381d-..." starts with 0xb8 and
  // "...48b30811" ends with 0x11.
  EXPECT_EQ(vless.id[0], 0xb8);
  EXPECT_EQ(vless.id[15], 0x11);
  ASSERT_TRUE(vless.tls);
  // The order is kept as well as the names, since ALPN lists protocols by preference.
  EXPECT_EQ(vless.tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(c.routing.domainStrategy, RoutingStrategy::IPIfNonMatch);
  ASSERT_EQ(c.routing.rules.size(), 4u);
  EXPECT_EQ(c.routing.rules[0].network, unsigned{kNetUdp});
  // "1000-2000,8080" splits at the comma into two entries, the range 1000 to 2000 and the single
  // port 8080.
  EXPECT_EQ(c.routing.rules[3].port.size(), 2u);
  // Each list once, the dns servers' too: the router reads each file once for all.
  EXPECT_EQ(c.routing.namedLists, (std::vector<std::string>{"geoip:private", "geoip:cn", "geosite:cn", "geosite:google"}));
  ASSERT_TRUE(c.dns);
  EXPECT_EQ(c.dns->queryStrategy, QueryStrategy::UseIPv4);
  // Host names are folded to lower case at load: "Example.Test" is stored as "example.test", so a
  // lookup has to use the folded name.
  EXPECT_EQ(c.dns->hosts.count("example.test"), 1u);
}

// A document needs no inbounds, dns, routing or tags. One outbound is enough, which is what
// measuring a delay relies on.
TEST(EngineConfig, ProbeDocumentLoads) {
  auto cfg = LoadConfig(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom"}]})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Without a tun inbound the member stays unset, so its presence tells whether an adapter is
  // wanted; it is not filled with defaults.
  EXPECT_FALSE((*cfg)->tun);
  EXPECT_EQ((*cfg)->log.level, LogLevel::None);
}

// Each refusal has to name the member or value at fault, often with its path, such as
// routing.rules[0].outboundTag. Values just past a limit are used where there is one: 300 in an
// IPv4 address, port 99999, prefix length 33 and an MTU of 70000.
TEST(EngineConfig, RefusesWhatItCannotUseNamingIt) {
  // A printf template: the %s sits right behind the id's closing quote, so text put there must
  // begin with a comma.
  constexpr char kVless[] =
      R"("protocol":"vless","settings":{"vnext":[{"address":"n","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"%s}]}]})";
  // Wraps the template into a whole document; extra lands behind the settings object. snprintf
  // cuts what does not fit in buf, so the user text has to stay short.
  auto vless = [&](const std::string& userExtra, const std::string& extra = "") {
    char buf[512];
    std::snprintf(buf, sizeof buf, kVless, userExtra.c_str());
    return R"({"outbounds":[{)" + std::string(buf) + extra + "}]}";
  };
  // Some documents are wrong only in combination. An MTU of 1000 is refused because the gateway
  // list holds an IPv6 prefix, and IPv6 needs links of at least 1280 bytes. A /32 gateway is a
  // valid prefix but covers one address, which leaves none for the other side. A dns outbound
  // loads when it has its own address or when dns.servers exists, and is refused with neither.
  struct Case {
    // The list names form a boundary: "geolocation-!cn" and "cn@ads" load, while an empty name or
    // attribute, a second "@", a dot or a slash is refused. An attribute is taken for geosite but
    // not for geoip, so "geoip:cn@ads" fails.
    std::string doc;
    std::string error;  // a part of the message
  } cases[] = {
      {"", "invalid JSON"},
      {"[]", "expected a JSON object"},
      {R"({"outbounds":[]})", "outbounds: expected an array of at least one"},
      {R"({"api":{},"outbounds":[{"protocol":"freedom"}]})", R"(unsupported member "api")"},
      {R"({"outbounds":[{"protocol":"socks"}]})", R"(unknown outbound protocol "socks")"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"},{"protocol":"blackhole","tag":"a"}]})", R"(duplicate tag "a")"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"type":"field","ip":["1.1.1.1"],"outboundTag":"proxy"}]}})",
       R"(routing.rules[0].outboundTag: no outbound is tagged "proxy")"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"type":"field","outboundTag":"a"}]}})",
       "no condition"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"ip":["300.1.1.1"],"outboundTag":"a"}]}})",
       "not an address"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["ext:x.dat:cn"],"outboundTag":"a"}]}})",
       "unknown prefix"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["regexp:("],"outboundTag":"a"}]}})",
       "not a usable regular expression"},
      // Backtracking constructs have no linear-time form: refused by name.
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["regexp:(a)\\1"],"outboundTag":"a"}]}})",
       R"("regexp:(a)\\1" is not a usable regular expression)"},
      {R"j({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["regexp:x(?=y)"],"outboundTag":"a"}]}})j",
       "not a usable regular expression"},
      // A list name is a plain word, in rules and in dns servers alike.
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["geosite:../../tmp/x"],"outboundTag":"a"}]}})",
       R"(routing.rules[0].domain[0]: "geosite:../../tmp/x" is not a usable list name)"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domains":["geosite:a.b"],"outboundTag":"a"}]}})",
       "is not a usable list name"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["geosite:/etc/passwd"],"outboundTag":"a"}]}})",
       "is not a usable list name"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"ip":["geoip:..\\x"],"outboundTag":"a"}]}})",
       "is not a usable list name"},
      {R"({"outbounds":[{"protocol":"freedom"}],"dns":{"servers":[{"address":"192.0.2.53","domains":["geosite:../x"]}]}})",
       R"(dns.servers[0].domains[0]: "geosite:../x" is not a usable list name)"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["geosite:geolocation-!cn","geosite:category_ads-all"],"outboundTag":"a"}]}})",
       ""},
      // One attribute after "@", perhaps negated; still never a path.
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["geosite:cn@ads","geosite:geolocation-cn@!cn"],"outboundTag":"a"}]}})",
       ""},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["geosite:cn@"],"outboundTag":"a"}]}})",
       "is not a usable list name"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["geosite:@ads"],"outboundTag":"a"}]}})",
       "is not a usable list name"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["geosite:cn@ads@cn"],"outboundTag":"a"}]}})",
       "is not a usable list name"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["geosite:cn@!"],"outboundTag":"a"}]}})",
       "is not a usable list name"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"domain":["geosite:cn@../x"],"outboundTag":"a"}]}})",
       "is not a usable list name"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"ip":["geoip:cn@ads"],"outboundTag":"a"}]}})",
       "is not a usable list name"},
      {R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"routing":{"rules":[{"port":"99999","outboundTag":"a"}]}})",
       "expected a port"},
      {R"({"inbounds":[{"protocol":"socks","settings":{}}],"outbounds":[{"protocol":"freedom"}]})",
       R"(inbound protocol "socks" is not supported)"},
      {R"({"inbounds":[{"protocol":"tun","port":1080,"settings":{}}],"outbounds":[{"protocol":"freedom"}]})",
       "listens on no port"},
      {R"({"inbounds":[{"protocol":"tun"}],"outbounds":[{"protocol":"freedom"}]})", "settings: missing"},
      {R"({"inbounds":[{"protocol":"tun","settings":{"mtu":70000}}],"outbounds":[{"protocol":"freedom"}]})",
       "inbounds[0].settings.mtu: 70000 is outside"},
      {R"({"inbounds":[{"protocol":"tun","settings":{"gateway":"172.19.0.1/33"}}],"outbounds":[{"protocol":"freedom"}]})",
       "not an address or CIDR prefix"},
      {R"({"inbounds":[{"protocol":"tun","settings":{"gateway":["172.19.0.1/32"]}}],"outbounds":[{"protocol":"freedom"}]})",
       "inbounds[0].settings.gateway: \"172.19.0.1/32\" leaves no second address"},
      {R"({"inbounds":[{"protocol":"tun","settings":{"mtu":1000,"gateway":["172.19.0.1/30","fd00::1/126"]}}],"outbounds":[{"protocol":"freedom"}]})",
       "inbounds[0].settings.mtu: 1000 is below 1280"},
      {R"({"inbounds":[{"protocol":"tun","settings":{"name":"a/b"}}],"outbounds":[{"protocol":"freedom"}]})",
       "not a usable adapter name"},
      {R"({"inbounds":[{"protocol":"tun","settings":{"stack":"gvisor"}}],"outbounds":[{"protocol":"freedom"}]})",
       R"(unsupported member "stack")"},
      {R"({"inbounds":[{"protocol":"tun","settings":{},"sniffing":{"enabled":true,"destOverride":["tls","fakedns"]}}],"outbounds":[{"protocol":"freedom"}]})",
       R"(inbounds[0].sniffing.destOverride: unknown protocol "fakedns")"},
      {R"({"inbounds":[{"protocol":"tun","settings":{},"sniffing":{"enabled":true,"metadataOnly":true}}],"outbounds":[{"protocol":"freedom"}]})",
       R"(inbounds[0].sniffing: unsupported member "metadataOnly")"},
      {R"({"inbounds":[{"protocol":"tun","settings":{},"sniffing":{"enabled":true,"routeOnly":true,"destOverride":["quic"]}}],"outbounds":[{"protocol":"freedom"}]})",
       ""},
      {vless(""), ""},  // accepted
      {R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"n","port":1,"users":[{"id":"nope"}]}]}}]})",
       "not a UUID"},
      {R"({"outbounds":[{"protocol":"freedom","streamSettings":{}}]})", "streamSettings"},
      {R"({"outbounds":[{"protocol":"freedom"}],"log":{"loglevel":"loud"}})", R"(unknown level "loud")"},
      {R"({"outbounds":[{"protocol":"freedom"}],"dns":{"queryStrategy":"UseIPv5"}})", "unknown strategy"},
      {R"({"outbounds":[{"protocol":"freedom"}],"dns":{"servers":["localhost"]}})",
       R"(dns.servers[0]: "localhost" (the system resolver) is not supported)"},
      {R"({"outbounds":[{"protocol":"freedom"}],"dns":{"servers":["1.1.1.1",{"address":"https://1.1.1.1/dns-query"}]}})",
       R"(dns.servers[1].address: "https" servers are not supported)"},
      {R"({"outbounds":[{"protocol":"freedom"}],"dns":{"servers":["dns.example"]}})", R"("dns.example" is not an IP address)"},
      {R"({"outbounds":[{"protocol":"freedom"},{"protocol":"dns"}]})", "outbounds[1]: a dns outbound needs dns.servers"},
      {R"({"outbounds":[{"protocol":"dns","settings":{"address":"1.1.1.1"}}]})", ""},
  };
  // The documents are independent of each other, so a case can be added or moved without touching
  // its neighbours.
  for (const auto& c : cases) {
    auto cfg = LoadConfig(c.doc);
    if (c.error.empty()) {
      // error() is reached only when the expectation fails, because gtest evaluates the streamed
      // text for a failure alone; a loaded document is not asked for its error.
      EXPECT_TRUE(cfg) << c.doc << " -> " << cfg.error().message();
      continue;
    }
    // Must be an ASSERT, as the next line reads the error and there is none when the document
    // loads. It ends the whole test, so the cases after it do not run.
    ASSERT_FALSE(cfg) << c.doc;
    // Searching for a part leaves the wording around it free to change, but the quoted part is
    // fixed.
    EXPECT_NE(cfg.error().message().find(c.error), std::string::npos)
        << c.doc << "\n got: " << cfg.error().message() << "\n want: " << c.error;
  }
}

// A node's outbound as backends write it for the common engines: what changes
// nothing we send passes, the transport's and TLS's settings are read.
TEST(EngineConfig, TakesNodeOutboundsAsBackendsWriteThem) {
  // The network is ws, so the tcp, grpc and reality blocks beside it are passed over, even the tcp
  // header of type "http" that is refused below when the node uses tcp. A mux block passes because
  // it is disabled. The empty flow, the level, the email and the listed socket options pass as
  // well.
  auto cfg = LoadConfig(R"({"outbounds":[{"tag":"proxy","protocol":"vless",
    "settings":{"vnext":[
      {"address":"a.example","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none",
                                                  "flow":"","level":8,"email":"u@example"}]},
      {"address":"b.example","port":443,"users":[]}]},
    "streamSettings":{"network":"ws","security":"tls",
      "wsSettings":{"path":"ray?ed=2048&x=1","headers":{"Host":"cdn.example","User-Agent":"Mozilla/5.0"},"maxEarlyData":2048},
      "tlsSettings":{"serverName":"cdn.example","allowInsecure":true,"fingerprint":"chrome","alpn":["http/1.1"],
                     "enableSessionResumption":false,"disableSystemRoot":false},
      "tcpSettings":{"header":{"type":"http"}},"grpcSettings":{"serviceName":""},"realitySettings":{},
      "sockopt":{"mark":255,"tcpFastOpen":true,"domainStrategy":"UseIP","tcpKeepAliveInterval":30}},
    "mux":{"enabled":false,"concurrency":8,"xudpConcurrency":16}}]})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const auto& v = std::get<VlessSettings>((*cfg)->outbounds[0].settings);
  // The first server is the one used, with its address and user.
  EXPECT_EQ(v.address, "a.example");
  // The second server is counted and not refused, although its user list is empty and would be no
  // use for connecting.
  EXPECT_EQ(v.unusedServers, 1u);
  EXPECT_EQ(v.transport, Transport::Ws);
  // Three changes at once: "ray?ed=2048&x=1" gains its leading slash, loses the ed parameter and
  // keeps x=1.
  EXPECT_EQ(v.ws.path, "/ray?x=1");  // early data is not sent, so its query goes
  // Host is lifted out of the headers into a field of its own, so the list checked next no longer
  // holds it and it cannot be sent twice from there.
  EXPECT_EQ(v.ws.host, "cdn.example");
  // WebSocket header names keep the case they were written in, unlike those of the http transport
  // below.
  EXPECT_EQ(v.ws.headers, (HeaderList{{"User-Agent", "Mozilla/5.0"}}));
  ASSERT_TRUE(v.tls);
  EXPECT_TRUE(v.tls->allowInsecure);
  EXPECT_EQ(v.tls->fingerprint, "chrome");

  // "h2" is a second name for the http transport. This document leaves out the path and the
  // security and gives the host as a plain string, to show what takes their place.
  auto h2 = LoadConfig(R"({"outbounds":[{"protocol":"vless",
    "settings":{"vnext":[{"address":"n","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},
    "streamSettings":{"network":"h2","httpSettings":{"host":"h.example","headers":{"X-Trace":"1"}}}}]})");
  ASSERT_TRUE(h2) << h2.error().message();
  const auto& hv = std::get<VlessSettings>((*h2)->outbounds[0].settings);
  EXPECT_EQ(hv.transport, Transport::Http);
  // A single host string becomes a list of one, the same form an array of hosts has.
  EXPECT_EQ(hv.http.hosts, (std::vector<std::string>{"h.example"}));
  // A missing path becomes the root, so the request has a usable path without further checks.
  EXPECT_EQ(hv.http.path, "/");
  // Names are lowered from "X-Trace" to "x-trace" because HTTP/2 requires lower-case field names.
  EXPECT_EQ(hv.http.headers, (HeaderList{{"x-trace", "1"}}));
  // With no security given, the TLS settings stay unset, which marks the node as plain.
  EXPECT_FALSE(hv.tls);
}

// Members that would change the bytes on the wire in a way we do not speak:
// refused in the words the app shows after "连接失败：".
TEST(EngineConfig, RefusesNodeMembersWeDoNotSpeakInTheUsersWords) {
  // Builds a document around one VLESS node with two places to splice into: behind the user's id
  // and behind the settings. Text for either has to start with its own comma.
  auto doc = [](const std::string& user, const std::string& outbound) {
    return R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"n","port":1,
      "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811")" + user + "}]}]}" + outbound + "}]}";
  };
  // Fills the second place with a streamSettings object, so a case needs to write just that
  // object.
  auto stream = [&](const std::string& s) { return doc("", R"(,"streamSettings":)" + s); };
  // An unsupported choice is reported with its value and path, and a default counts as a value:
  // the certificate without a usage is refused as "encipherment", which the document never wrote.
  struct Case {
    std::string doc;
    // The whole message, not a part. Malformed headers and paths have English texts of their own:
    // a line break in a header value would start a new header line, and a space would cut the
    // request path short.
    std::string message;
  } cases[] = {
      {doc(R"(,"flow":"xtls-rprx-vision")", ""),
       R"(节点的流控 "xtls-rprx-vision"（outbounds[0].settings.vnext[0].users[0].flow）不受支持)"},
      {doc(R"(,"encryption":"aes")", ""), R"(节点的加密方式 "aes"（outbounds[0].settings.vnext[0].users[0].encryption）不受支持)"},
      {doc("", R"(,"mux":{"enabled":true,"concurrency":8})"), R"(节点的多路复用 true（outbounds[0].mux.enabled）不受支持)"},
      {stream(R"({"network":"grpc"})"), R"(节点的传输方式 "grpc"（outbounds[0].streamSettings.network）不受支持)"},
      {stream(R"({"security":"reality"})"), R"(节点的安全层 "reality"（outbounds[0].streamSettings.security）不受支持)"},
      {stream(R"({"tcpSettings":{"header":{"type":"http"}}})"),
       R"(节点的伪装头 "http"（outbounds[0].streamSettings.tcpSettings.header.type）不受支持)"},
      {stream(R"({"network":"http","httpSettings":{"method":"GET"}})"),
       R"(节点的请求方法 "GET"（outbounds[0].streamSettings.httpSettings.method）不受支持)"},
      {stream(R"({"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"/etc/shadow","usage":"verify"}]}})"),
       R"(节点的证书文件 "/etc/shadow"（outbounds[0].streamSettings.tlsSettings.certificates[0].certificateFile）不受支持)"},
      {stream(R"({"security":"tls","tlsSettings":{"certificates":[{"certificate":["-----BEGIN CERTIFICATE-----"]}]}})"),
       R"(节点的证书用途 "encipherment"（outbounds[0].streamSettings.tlsSettings.certificates[0].usage）不受支持)"},
      {stream(R"({"sockopt":{"dialerProxy":"other"}})"),
       R"(节点的设置 "dialerProxy"（outbounds[0].streamSettings.sockopt.dialerProxy）不受支持)"},
      {doc("", R"(,"proxySettings":{"tag":"other"})"), R"(节点的设置 "proxySettings"（outbounds[0].proxySettings）不受支持)"},
      {stream(R"({"network":"ws","wsSettings":{"headers":{"Upgrade":"h2c"}}})"),
       "outbounds[0].streamSettings.wsSettings.headers.Upgrade: the transport sets this header itself"},
      {stream(R"({"network":"ws","wsSettings":{"headers":{"X":"a\r\nInjected: 1"}}})"),
       "outbounds[0].streamSettings.wsSettings.headers.X: not a usable header value"},
      {stream(R"({"network":"ws","wsSettings":{"path":"/a b"}})"),
       R"(outbounds[0].streamSettings.wsSettings.path: "/a b" is not a usable request path)"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfig(c.doc);
    ASSERT_FALSE(cfg) << c.doc;
    // Equality keeps the wording, the quoted value and the path fixed together, so a changed text
    // has to be changed here too.
    EXPECT_EQ(cfg.error().message(), c.message) << c.doc;
  }
}

// Each "regexp:" pattern is bounded alone; a document's patterns together
// have a budget too, shared by its routing rules and its dns servers, and
// the one that passes it is refused by name at load.
TEST(EngineConfig, RegularExpressionsOfADocumentHaveOneBudget) {
  // Makes a document with inRules patterns in one routing rule and inDns patterns in one dns
  // server. A running number makes each pattern a different text, so the count cannot shrink by
  // treating equal patterns as one.
  auto document = [](int inRules, int inDns, const std::string& pattern) {
    std::string rules, dns;
    // The comma goes in front of each entry but the first, so zero patterns give an empty list:
    // "^x" becomes "regexp:^x0", then "regexp:^x1" and so on.
    for (int i = 0; i < inRules; ++i) rules += (i ? ",\"regexp:" : "\"regexp:") + pattern + std::to_string(i) + "\"";
    // The extra "d" keeps these apart from the rules' patterns: "^xd0" here, "^x0" there.
    for (int i = 0; i < inDns; ++i) dns += (i ? ",\"regexp:" : "\"regexp:") + pattern + "d" + std::to_string(i) + "\"";
    return R"({"outbounds":[{"protocol":"freedom","tag":"a"}],"dns":{"servers":[{"address":"1.1.1.1","domains":[)" + dns +
           R"(]}]},"routing":{"rules":[{"domain":[)" + rules + R"(],"outboundTag":"a"}]}})";
  };
  struct Case {
    std::string doc;
    std::string error;  // empty: loads
  };
  // The documents follow this constant, but the expected texts spell out 399, 500 and the limit
  // itself, so a new limit means editing them as well.
  const int most = RegexpBudget::kMaxPatterns;
  // Near the per-pattern cap: a few of them fill the document's budget.
  const std::string large = "[a-z0-9]{2,999}x";
  // With a limit of 500, 400 rules and 100 dns patterns just fit. With 101 in dns there is room
  // for 399 in the rules, indexes 0 to 398, so index 399 is the one refused. With none in dns it
  // is index 500. The size limit works alike: 66 patterns of about 3,000 instructions make
  // 198,000, and the next one, index 66, would pass 200,000.
  Case cases[] = {
      {document(most - 100, 100, "^x"), ""},
      // The dns section is loaded first.
      {document(most - 100, 101, "^x"),
       "routing.rules[0].domain[399]: \"regexp:^x399\" is one regular expression more than a document may hold (500)"},
      {document(most + 1, 0, "^x"), "routing.rules[0].domain[500]: \"regexp:^x500\" is one regular expression more"},
      {document(1, 0, large), ""},
      // About 3,000 instructions each: the 67th passes 200,000.
      {document(100, 0, large),
       "routing.rules[0].domain[66]: \"regexp:[a-z0-9]{2,999}x66\" takes the document's regular expressions past "
       "their compiled size limit (200000 instructions)"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfig(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().message();
      continue;
    }
    // Has to stop here when a document loads by mistake, as the line below reads its error.
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().message().find(c.error), std::string::npos) << cfg.error().message();
  }
}

}  // namespace
}  // namespace orv::engine
