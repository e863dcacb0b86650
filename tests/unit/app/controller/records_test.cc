// The controller's records and pure pieces: node documents, the offline
// amendment of a cached configuration, the configuration query, the view's
// member order and omissions, the tray texts.
#include <gtest/gtest.h>

#include "app/controller/controller.h"
#include "app/controller/controller_config.h"

using namespace orv;
using namespace orv::app;

namespace {

TEST(NodeDocuments, OutboundPassesThroughByteForByte) {
  const std::string outbound = R"({"protocol": "vless",  "tag":"proxy", "mux": 1.50, "x": [ ]})";
  const std::string doc = R"({"nodes": [{"id":"hk1","name":"香港 01","region":"HK","ipv6":true,"outbound":)" +
                          outbound + R"(,"extra":7}], "more": 1})";
  auto nodes = DecodeNodeList(doc);
  ASSERT_TRUE(nodes.ok()) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0], (Node{"hk1", "香港 01", "HK", true, outbound}));

  // Written and read again, nothing changes; a session carries the same node.
  auto again = DecodeNodeList(EncodeNodeList(*nodes));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *nodes);
  auto session = DecodeSession(EncodeSession((*nodes)[0]));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(*session, (*nodes)[0]);
}

TEST(NodeDocuments, LenientAboutAbsenceStrictAboutTypes) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count;
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", true, 0},
           {R"({"nodes":null})", true, 0},
           {R"({"nodes":[]})", true, 0},
           {R"(null)", true, 0},
           {R"({"nodes":[{"id":"a","name":null}]})", true, 1},
           {R"({"nodes":{}})", false, 0},
           {R"({"nodes":[{"id":5}]})", false, 0},
           {R"({"nodes":[{"ipv6":"yes"}]})", false, 0},
           {R"({"nodes":[3]})", false, 0},
           {R"([])", false, 0},
           {R"({"nodes":[)", false, 0},
       }) {
    auto nodes = DecodeNodeList(c.text);
    EXPECT_EQ(nodes.ok(), c.ok) << c.text;
    if (nodes.ok()) {
      EXPECT_EQ(nodes->size(), c.count) << c.text;
    }
  }
  // A node without an outbound is written with null there, and stays readable.
  Node bare{"b", "B", "", false, ""};
  EXPECT_EQ(EncodeNode(bare), R"({"id":"b","name":"B","region":"","ipv6":false,"outbound":null})");
  auto session = DecodeSession("{}");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->id, "");
}

TEST(WithNode, AmendsOnlyProxyOutboundsAndTheDnsStrategy) {
  const Node v4{"b", "B", "JP", false, R"({"tag":"proxy","protocol":"vless","to":"b"})"};
  const Node v6{"b", "B", "JP", true, R"({"tag":"proxy","protocol":"vless","to":"b"})"};
  struct Case {
    const char* name;
    const char* document;
    const Node& node;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"proxy replaced, dns follows ipv6 off",
            R"({"log":{"loglevel":"warning"},"dns":{"servers":["1.1.1.1"],"queryStrategy":"UseIP"},"outbounds":[{"tag":"proxy","protocol":"vless","to":"a"},{"tag":"direct","protocol":"freedom"}]})",
            v4,
            R"({"log":{"loglevel":"warning"},"dns":{"servers":["1.1.1.1"],"queryStrategy":"UseIPv4"},"outbounds":[{"tag":"proxy","protocol":"vless","to":"b"},{"tag":"direct","protocol":"freedom"}]})"},
           {"two proxies both replaced; strategy added for ipv6",
            R"({"dns":{},"outbounds":[{"tag":"proxy"},7,{"protocol":"x"},{"tag":"Proxy"},{"tag":"proxy","old":1}]})",
            v6,
            R"({"dns":{"queryStrategy":"UseIP"},"outbounds":[{"tag":"proxy","protocol":"vless","to":"b"},7,{"protocol":"x"},{"tag":"Proxy"},{"tag":"proxy","protocol":"vless","to":"b"}]})"},
           {"no dns stays without dns", R"({"outbounds":[{"tag":"proxy"}]})", v6,
            R"({"outbounds":[{"tag":"proxy","protocol":"vless","to":"b"}]})"},
           {"dns and outbounds of other shapes untouched", R"({"dns":[1],"outbounds":{"tag":"proxy"}})", v4,
            R"({"dns":[1],"outbounds":{"tag":"proxy"}})"},
       }) {
    auto doc = ParseJson(c.document);
    ASSERT_TRUE(doc.ok()) << c.name;
    auto out = withNode(*doc, c.node);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.name;
  }

  // The node's outbound must be JSON; its decoding error is the result.
  auto doc = ParseJson(R"({"outbounds":[{"tag":"proxy"}]})");
  EXPECT_FALSE(withNode(*doc, Node{"c", "C", "", false, "{broken"}).ok());
  EXPECT_FALSE(withNode(*doc, Node{"c", "C", "", false, ""}).ok());
}

TEST(ConfigQuery, SortedAndFormEscaped) {
  EXPECT_EQ(EncodeQuery({{"node", "hk1"}, {"mode", "smart"}, {"platform", "windows"}}),
            "mode=smart&node=hk1&platform=windows");
  EXPECT_EQ(EncodeQuery({{"node", "a b&c=d/é"}, {"mode", "global"}}),
            "mode=global&node=a+b%26c%3Dd%2F%C3%A9");
}

TEST(ViewRecord, MemberOrderAndOmissions) {
  View full;
  full.state = "connected";
  full.message = "m";
  full.heal = "h";
  full.since = 1700000000000;
  full.node = NodeView{"hk1", "香港 01", "HK", 42};
  full.node_auto = false;
  full.mode = "smart";
  full.up_rate = 1;
  full.down_rate = 2;
  full.total = 3;
  full.nodes = {NodeView{"hk1", "香港 01", "HK", 42}, NodeView{"jp1", "日本", "JP", std::nullopt},
                NodeView{"us1", "US", "US", -1}};
  full.measuring = true;
  full.me = Me{MeUser{"u1", std::nullopt}, std::nullopt};
  full.me_error = "e";
  full.service = "ok";
  full.version = "0.1.4";
  EXPECT_EQ(EncodeView(full).dump(),
            R"({"state":"connected","message":"m","heal":"h","since":1700000000000,"node":{"id":"hk1","name":"香港 01","region":"HK","latency":42},)"
            R"("nodeAuto":false,"mode":"smart","upRate":1,"downRate":2,"total":3,)"
            R"("nodes":[{"id":"hk1","name":"香港 01","region":"HK","latency":42},{"id":"jp1","name":"日本","region":"JP"},{"id":"us1","name":"US","region":"US","latency":-1}],)"
            R"("measuring":true,"me":{"user":{"id":"u1","email":null},"subscription":null},"meError":"e","service":"ok","version":"0.1.4"})");

  View bare;
  bare.state = "idle";
  bare.node_auto = true;
  bare.mode = "global";
  bare.service = "missing";
  bare.version = "0.1.4";
  EXPECT_EQ(EncodeView(bare).dump(),
            R"({"state":"idle","nodeAuto":true,"mode":"global","upRate":0,"downRate":0,"total":0,"nodes":null,)"
            R"("measuring":false,"service":"missing","version":"0.1.4"})");
}

TEST(TrayTexts, PerState) {
  const Node hk{"hk1", "香港 01", "HK", false, "{}"};
  EXPECT_EQ(TrayText("connecting", hk), "Orvanta：连接中");
  EXPECT_EQ(TrayText("connected", hk), "Orvanta：已连接 · 香港 01");
  EXPECT_EQ(TrayText("connected", std::nullopt), "Orvanta：已连接");
  EXPECT_EQ(TrayText("failed", hk), "Orvanta：连接失败");
  EXPECT_EQ(TrayText("idle", hk), "Orvanta：未连接");
  EXPECT_EQ(TrayText("disconnecting", hk), "Orvanta：未连接");
}

}  // namespace
