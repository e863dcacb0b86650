/*
 * Pins down the helpers that route handlers share: the writers of JSON answers, the reader of
 * request bodies, and the checks on order ids and links. The reader and the checks return an Error
 * that tests false on success, and their failure texts are compared exactly.
 */
#include "app/localapi/router_respond.h"

#include <gtest/gtest.h>

namespace orv::app {
namespace {

TEST(RespondJSON, SetsTypeNoStoreAndTrailingLineFeed) {
  WebResponse res;
  respondJSON(res, 200, Json{{"b", 1}, {"a", "\xff"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_EQ(res.body, "{\"b\":1,\"a\":\"\xef\xbf\xbd\"}\n");  // order kept, bad UTF-8 replaced

  WebResponse raw;
  // The raw variant takes text that is already JSON and adds only the line feed; parsing and
  // dumping it again would lose the inner spaces and the spelling 1.50.
  respondRawJSON(raw, 200, R"({"z": 1.50, "a":[ ]})");
  EXPECT_EQ(raw.body, "{\"z\": 1.50, \"a\":[ ]}\n");  // byte for byte
  EXPECT_EQ(raw.Header("Cache-Control"), "no-store");
}

TEST(ReadBody, DecodesStringFieldsOrFailsWithOneMessage) {
  struct Case {
    std::string body;
    bool ok;
    std::string code;
  } cases[] = {
      {R"({"code":" X1 ","extra":5})", true, " X1 "},  // unknown keys ignored, no trim
      {R"({"other":"y"})", true, ""},                   // missing key leaves it empty
      {R"({"code":null})", true, ""},
      {"null", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"{\"code\":", false, ""},
      {R"({"code":5})", false, ""},
      {R"(["code"])", false, ""},
      {"code=x", false, ""},
      {R"({"code":"a"} {"code":"b"})", false, ""},
      // Cut at the limit, so the object never closes.
      {"{\"code\":\"" + std::string(kMaxBodyBytes, 'a') + "\"}", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    WebRequest req;
    req.body = c.body;
    // A fresh string for each case, so a missing or null key shows as empty and not as the value
    // of the case before.
    std::string code;
    Error err = readBody(req, {{"code", &code}});
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(code, c.code);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "输入格式不正确");
    }
  }
  // Exactly at the limit still decodes.
  WebRequest req;
  // {"code":"z"} is 12 bytes long, so this padding brings the body to exactly kMaxBodyBytes.
  // Blanks after the object are accepted, while a second object in the table above is not.
  std::string padding(kMaxBodyBytes - 12, ' ');
  req.body = "{\"code\":\"z\"}" + padding;
  ASSERT_EQ(req.body.size(), kMaxBodyBytes);
  std::string code;
  EXPECT_FALSE(readBody(req, {{"code", &code}}));
  EXPECT_EQ(code, "z");
}

TEST(RouteChecks, OrderIdMustBeALowercaseUuid) {
  EXPECT_FALSE(checkOrderId("0123abcd-4567-89ef-0123-456789abcdef"));
  // Besides upper case, the list has ids of 35 and 37 characters, an underscore in place of a
  // hyphen, a letter beyond f, and a path that would climb out of the orders URL if it were joined
  // to it.
  for (const char* bad : {"", "0123ABCD-4567-89ef-0123-456789abcdef",
                          "0123abcd-4567-89ef-0123-456789abcde", "0123abcd-4567-89ef-0123-456789abcdef0",
                          "0123abcd_4567-89ef-0123-456789abcdef", "0123abcg-4567-89ef-0123-456789abcdef",
                          "../../v1/me-0000-0000-0000-000000000000"}) {
    Error err = checkOrderId(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), "订单号格式不对");
  }
}

TEST(RouteChecks, OnlyHttpsAndMailtoLinksOpen) {
  for (const char* good : {"https://example.com/x", "mailto:help@example.com"}) {
    EXPECT_FALSE(checkOpenUrl(good)) << good;
  }
  // The schemes are matched in lower case only, and https needs both slashes, so "https:/x" is
  // refused.
  for (const char* bad : {"http://example.com", "HTTPS://example.com", "Mailto:a@b", "https:/x",
                          "file:///etc/passwd", "javascript:alert(1)", ""}) {
    Error err = checkOpenUrl(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), "不支持的链接");
  }
}

}  // namespace
}  // namespace orv::app
