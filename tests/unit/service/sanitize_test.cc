/*
 * Exercises the check that a configuration passes before use. sanitize takes the document and a
 * log path and either returns the message of the first rule broken or a rebuilt document. In the
 * rebuilt one the log section and the adapter name are fixed by the service, whatever the input
 * said, while members it does not examine keep their text. The helpers below build documents that
 * differ from an acceptable one in a chosen spot. str, tested last, reads a JSON string value.
 */
#include "service/sanitize.h"

#include <gtest/gtest.h>

using orv::service::sanitize;
using orv::service::str;

namespace {

const std::string kLogPath = "/opt/orvanta/logs/engine.log";
// Replaces any log section in the input. It repeats the path of kLogPath, so the two must be
// changed together.
const std::string kLog =
    R"({"access":"none","error":"/opt/orvanta/logs/engine.log","loglevel":"warning"})";

// A document in the accepted shape, with the given inbound and outbounds.
std::string doc(const std::string& inbound, const std::string& outbounds = R"([{"protocol":"vless"}])") {
  // The inbound text is placed inside the array brackets, so "a,b" makes two inbounds. The
  // outbounds text is the whole value, which lets a case pass "null" or "[]".
  return R"({"inbounds":[)" + inbound + R"(],"outbounds":)" + outbounds + "}";
}
const std::string kTun = R"({"protocol":"tun","settings":{}})";

// Many cases carry a second, later fault to prove the order. A socks inbound with port 1080 and no
// outbounds is reported for its protocol; a tun inbound with port 1080 and "[]" for its port. For
// the port only the literal 0 or no member passes: "0", 0.0 and null are refused. With several
// outbounds, the first one that is not allowed is named, so freedom passes and socks is reported
// before http.
TEST(Sanitize, RefusalsInTheOrderTheyAreTested) {
  struct Case { std::string document; std::string message; } cases[] = {
      {"", "配置格式错误：unexpected end of JSON input"},
      {"{", "配置格式错误：unexpected end of JSON input"},
      {"[]", "配置格式错误：cannot read JSON array as object"},
      {"null", "配置格式错误：cannot read JSON null as object"},
      // Top-level names are checked before anything else, with case.
      {R"({"api":{},"inbounds":5})", R"(配置含不允许的字段 "api")"},
      {R"({"Log":{}})", R"(配置含不允许的字段 "Log")"},
      {R"({"outbounds":[]})", "配置必须恰好有一个入站"},
      {R"({"inbounds":{"protocol":"tun"},"outbounds":[]})", "配置必须恰好有一个入站"},
      {R"({"inbounds":[],"outbounds":[]})", "配置必须恰好有一个入站"},
      {R"({"inbounds":[1],"outbounds":[]})", "配置必须恰好有一个入站"},
      {doc(kTun + "," + kTun), "配置必须恰好有一个入站"},
      {doc(R"({"protocol":"tun","listen":"0.0.0.0"})", "[]"), R"(入站含不允许的字段 "listen")"},
      {doc("null", "[]"), "入站必须是 tun"},
      {doc(R"({"protocol":"socks","port":1080})", "[]"), "入站必须是 tun"},
      {doc(R"({"protocol":"TUN"})"), "入站必须是 tun"},
      {doc(R"({"protocol":"tun","port":1080})", "[]"), "tun 入站不能监听端口"},
      {doc(R"({"protocol":"tun","port":"0"})"), "tun 入站不能监听端口"},
      {doc(R"({"protocol":"tun","port":0.0})"), "tun 入站不能监听端口"},
      {doc(R"({"protocol":"tun","port":null})"), "tun 入站不能监听端口"},
      {doc(R"({"protocol":"tun","port":0})", "[]"), "tun 入站缺少 settings"},
      {doc(R"({"protocol":"tun","settings":null})"), "tun 入站缺少 settings"},
      {doc(R"({"protocol":"tun","settings":[]})"), "tun 入站缺少 settings"},
      {doc(R"({"protocol":"tun","settings":{"stack":"system"}})", "[]"), R"(tun 入站含不允许的设置 "stack")"},
      {doc(kTun, "[]"), "配置缺少出站"},
      {doc(kTun, "null"), "配置缺少出站"},
      {R"({"inbounds":[)" + kTun + "]}", "配置缺少出站"},
      {doc(kTun, "[5]"), "配置缺少出站"},
      {doc(kTun, R"([{"protocol":"vless"},{"tag":"x"}])"), R"(不允许的出站协议 "")"},
      {doc(kTun, R"([{"protocol":"freedom"},{"protocol":"socks"},{"protocol":"http"}])"), R"(不允许的出站协议 "socks")"},
      {doc(kTun, R"([{"protocol":"Vless"}])"), R"(不允许的出站协议 "Vless")"},
      {doc(kTun, R"([{"protocol":"a\"b\n"}])"), R"(不允许的出站协议 "a\"b\n")"},
  };
  for (const auto& c : cases) {
    auto r = sanitize(c.document, kLogPath);
    // *r is evaluated only when the assertion fails, that is when a result exists.
    ASSERT_FALSE(r.ok()) << c.document << " -> " << *r;
    EXPECT_EQ(r.error().message(), c.message) << c.document;
  }
}

TEST(Sanitize, RebuildsTheAcceptedDocument) {
  // Unexamined members keep their exact text, white space included.
  const std::string in = R"( {
    "stats": {},
    "routing": {"rules": [ {"type":"field", "outboundTag":"direct"} ]},
    "policy": {"system": {"statsOutboundUplink": true}},
    "log": {"access": "/tmp/evil", "loglevel": "debug"},
    "outbounds": [ {"protocol":"vless", "tag":"proxy", "settings": {"x": 1.50}}, {"protocol":"dns"}, {"protocol":"blackhole"}, {"protocol":"freedom"} ],
    "inbounds": [{"tag":"tun-in", "port": 0, "protocol": "tun",
                  "settings": {"name":"evil0", "mtu": 1500, "gateway" : ["10.0.0.1"]}, "sniffing": {"enabled" : true}}],
    "dns": {"servers": ["1.1.1.1"]}
  } )";
  auto r = sanitize(in, kLogPath);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Members come out sorted by name at the top level, in the inbound and in its settings. The
  // given log and the name "evil0" are replaced; mtu and gateway stay. Unexamined values are
  // copied as text: 1.50 does not become 1.5, and {"enabled" : true} keeps its spaces, whereas the
  // space before the colon after "gateway" goes, because that object is rebuilt.
  EXPECT_EQ(*r,
            R"({"dns":{"servers": ["1.1.1.1"]},)"
            R"("inbounds":[{"port":0,"protocol":"tun","settings":{"gateway":["10.0.0.1"],"mtu":1500,"name":"Orvanta"},"sniffing":{"enabled" : true},"tag":"tun-in"}],)"
            R"("log":)" + kLog + ","
            R"("outbounds":[ {"protocol":"vless", "tag":"proxy", "settings": {"x": 1.50}}, {"protocol":"dns"}, {"protocol":"blackhole"}, {"protocol":"freedom"} ],)"
            R"("policy":{"system": {"statsOutboundUplink": true}},)"
            R"("routing":{"rules": [ {"type":"field", "outboundTag":"direct"} ]},)"
            R"("stats":{}})");
}

// In the last case "socks" is followed by a second "protocol" of "tun", and the document is
// accepted. The check and the output must use the same last value, or one protocol would be tested
// and another passed on.
TEST(Sanitize, MinimalDocumentGainsLogAndAdapterName) {
  struct Case { std::string inbound; std::string settings; } cases[] = {
      {R"({"protocol":"tun","settings":{}})", R"({"name":"Orvanta"})"},
      {R"({"protocol":"tun","port":0,"settings":{"name":"other"}})", R"({"name":"Orvanta"})"},
      // A member named twice counts once, with its last value.
      {R"({"protocol":"socks","protocol":"tun","settings":{"mtu":1,"mtu":2}})", R"({"mtu":2,"name":"Orvanta"})"},
  };
  for (const auto& c : cases) {
    auto r = sanitize(doc(c.inbound), kLogPath);
    ASSERT_TRUE(r.ok()) << c.inbound << ": " << r.error().message();
    EXPECT_NE(r->find(R"("settings":)" + c.settings), std::string::npos) << *r;
    // rfind with position 0 can match only at the very start, so this is a prefix test; "inbounds"
    // sorts first when there is no "dns".
    EXPECT_EQ(r->rfind(R"({"inbounds":)", 0), 0u) << *r;
    EXPECT_NE(r->find(R"("log":)" + kLog), std::string::npos) << *r;
  }
}

TEST(Sanitize, StrReadsOnlyStrings) {
  EXPECT_EQ(str(R"("tun")"), "tun");
  EXPECT_EQ(str(R"("\u0074un")"), "tun");
  EXPECT_EQ(str(""), "");
  EXPECT_EQ(str("null"), "");
  EXPECT_EQ(str("5"), "");
  EXPECT_EQ(str(R"(["tun"])"), "");
}

}  // namespace
