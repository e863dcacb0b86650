// The route table in process against the stand-in backend: every endpoint is there
// with its method, every JSON answer is uncacheable, failures are 400 with the
// user's text, checks come before the body and the backend, backend bodies pass
// through unchanged, and the page's settings script.
#include <gtest/gtest.h>

#include "app/localapi/router_respond.h"
#include "build_settings.h"
#include "routes_env.h"

namespace orv::app {
namespace {

using testing::RoutesTest;

// Has the shape the id check accepts. No such order needs to exist, because the endpoint table
// accepts a 400 too.
const std::string kOrderId = "0123abcd-4567-89ef-0123-456789abcdef";

// Sends each row twice, with its own method and with a wrong one. The rows share one app, so what
// a request changes, such as the mode or a started connect, stays in place for those after it.
TEST_F(RoutesTest, EveryEndpointAnswersItsMethodOnlyAndJsonIsNeverCached) {
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    const char* other_method;
  } cases[] = {
      {"GET", "/api/view", "", "POST"},
      {"POST", "/api/toggle", "", "GET"},
      {"POST", "/api/mode?m=global", "", "GET"},
      {"POST", "/api/node?id=auto", "", "GET"},
      {"POST", "/api/measure", "", "GET"},
      {"POST", "/api/me", "", "GET"},
      {"GET", "/api/app", "", "POST"},
      {"POST", "/api/notice/seen?id=n1", "", "GET"},
      {"POST", "/api/update/dismiss", "", "GET"},
      {"POST", "/api/update/start", "", "GET"},
      {"POST", "/api/open?url=https%3A%2F%2Forvanta.example%2F", "", "GET"},
      {"POST", "/api/copy?text=x", "", "GET"},
      {"GET", "/api/qr?text=x", "", "POST"},
      {"GET", "/api/plans", "", "POST"},
      {"GET", "/api/pay/options", "", "POST"},
      {"POST", "/api/orders", R"({"planId":"none","chain":"tron","token":"USDT"})", "GET"},
      {"GET", "/api/orders/" + kOrderId, "", "POST"},
      {"POST", "/api/orders/" + kOrderId + "/claim", R"({"txHash":"0x1"})", "GET"},
      {"GET", "/api/invite", "", "POST"},
      {"POST", "/api/invite/redeem", R"({"code":"NOPE"})", "GET"},
      {"GET", "/api/sub", "", "POST"},
      {"POST", "/api/sub/reset", "", "GET"},
      {"POST", "/api/email/code", R"({"email":"a@orvanta.example"})", "GET"},
      {"POST", "/api/email/verify", R"({"email":"a@orvanta.example","code":"000000"})", "GET"},
      {"GET", "/config.js", "", "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    WebResponse res = Serve(c.method, c.target, c.body);
    // Either status proves that the route exists. Several rows must fail at the backend, such as
    // the plan "none" or the made-up code, and an unregistered path would give 404.
    EXPECT_TRUE(res.status == 200 || res.status == 400) << res.status << " " << res.body;
    // The type decides, because the QR image and the settings script are not JSON, while an error
    // from any of these routes is.
    if (res.Header("Content-Type") == "application/json") {
      EXPECT_EQ(res.Header("Cache-Control"), "no-store");
      EXPECT_TRUE(res.body.ends_with("\n"));
    }
    // A known path asked with another method falls to the page's files: 404.
    WebResponse wrong = Serve(c.other_method, c.target, c.body);
    EXPECT_EQ(wrong.status, 404);
    // The exact text ties the 404 to the file handler and not to an API handler that turned the
    // request down.
    EXPECT_EQ(wrong.body, "404 page not found\n");
  }
}

// Each row provokes one failure, by a fault on the backend, by bad input or by the shell, and
// compares the whole error body.
TEST_F(RoutesTest, FailuresAre400WithTheUsersTextAndChecksComeFirst) {
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
    Json fault;           // put on the backend for this case; null: none
    std::string message;  // the answer's error
    // A row that leaves this out gets the empty string, which switches the check below off. With
    // "/v1/orders", a claim under that path counts as a breach as well.
    const char* untouched = "";  // backend paths with this prefix must not be asked
  } cases[] = {
      {"refused", "GET", "/api/invite", "", {{"path", "/v1/invite"}, {"status", 403}, {"error", "account_disabled"}},
       "账号已停用"},
      {"server failure (not a refusal: no code is read)", "GET", "/api/sub", "", {{"path", "/v1/sub"}, {"status", 500}, {"error", "boom"}},
       "unexpected response 500"},
      {"unauthorised even after renewal", "GET", "/api/pay/options", "",
       {{"path", "/v1/pay/options"}, {"status", 401}, {"error", "token_invalid"}}, "服务暂时不可用（401）"},
      {"unknown mode", "POST", "/api/mode?m=turbo", "", nullptr, "未知模式 \"turbo\""},
      {"upper-case order id", "GET", "/api/orders/0123ABCD-4567-89ef-0123-456789abcdef", "", nullptr,
       "订单号格式不对", "/v1/orders"},
      {"bad id before a bad body", "POST", "/api/orders/123/claim", "not json", nullptr, "订单号格式不对",
       "/v1/orders"},
      {"empty body", "POST", "/api/orders", "", nullptr, "输入格式不正确", "/v1/orders"},
      {"body over the limit", "POST", "/api/orders",
       R"({"planId":")" + std::string(kMaxBodyBytes, 'p') + R"("})", nullptr, "输入格式不正确", "/v1/orders"},
      {"empty address goes to the backend", "POST", "/api/email/code", R"({"email":"  "})", nullptr,
       "输入格式不正确"},
      {"upper-case scheme", "POST", "/api/open?url=HTTPS%3A%2F%2Forvanta.example", "", nullptr, "不支持的链接"},
      {"plain http", "POST", "/api/open?url=http%3A%2F%2Forvanta.example", "", nullptr, "不支持的链接"},
      {"the shell cannot open it", "POST", std::string("/api/open?url=") + kOpenFails, "", nullptr,
       kOpenFailureText},
      {"clipboard failure", "POST", "/api/copy?text=clipboard+busy", "", nullptr, "复制失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.fault.is_null()) Fault(c.fault);
    // The log keeps growing from row to row, so only entries from this index on can belong to the
    // current request.
    auto before = Logged().size();
    WebResponse res = Serve(c.method, c.target, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    // Comparing the full body also excludes extra fields and a missing line feed.
    EXPECT_EQ(res.body, ErrorBody(c.message));
    if (*c.untouched) {
      auto logged = Logged();
      for (size_t i = before; i < logged.size(); ++i) {
        // An id or body that fails its check must be refused before the backend hears of it. For
        // the claim with both wrong, the id's message shows which check runs first.
        EXPECT_FALSE(logged[i]["path"].get<std::string>().starts_with(c.untouched)) << logged[i].dump();
      }
    }
    // Faults stay until cleared, and one left over would answer for the rows that follow.
    ASSERT_FALSE(be_->ClearFaults());
  }
  std::lock_guard lk(shell_->mu);
  // One entry for three open requests: the http link and the upper-case scheme were refused before
  // reaching the shell, while "mailto:nobody" passed the check and failed there.
  EXPECT_EQ(shell_->opened, std::vector<std::string>{kOpenFails});
}

TEST_F(RoutesTest, OpenAndCopyHandTheTextToTheShellAndAnswerTheView) {
  // The shell gets the decoded link: %3A turns into a colon and %40 into an at sign.
  WebResponse opened = Serve("POST", "/api/open?url=mailto%3Ahelp%40orvanta.example");
  EXPECT_EQ(opened.status, 200);
  // Opening a link answers with the connection view, which is idle because nothing in this test
  // has toggled it.
  EXPECT_EQ(Json::parse(opened.body)["state"], "idle");
  // Six escaped bytes form two Chinese characters, the plus stands for a space, and the second
  // text is ignored.
  WebResponse copied = Serve("POST", "/api/copy?text=%E8%AE%A2%E5%8D%95+0x1&text=second");
  EXPECT_EQ(copied.status, 200);
  std::lock_guard lk(shell_->mu);
  EXPECT_EQ(shell_->opened, std::vector<std::string>{"mailto:help@orvanta.example"});
  EXPECT_EQ(shell_->copied, std::vector<std::string>{"订单 0x1"});
}

TEST_F(RoutesTest, BackendBodiesPassThroughByteForByte) {
  // Spacing, escapes and number spellings a re-encoding would change.
  const std::string odd = "{ \"options\" : [ {\"token\":\"USDT\",\"chain\":\"tron\",\"chainName\":\"\\u6ce2\\u573a\"} ],"
                          " \"fee\": 1.50e0 }";
  // With a body given, the fault replaces the backend's answer by this text while the status stays
  // 200, so it takes the path of a normal success.
  Fault({{"path", "/v1/pay/options"}, {"status", 200}, {"body", odd}, {"contentType", "application/json"}});
  WebResponse res = Serve("GET", "/api/pay/options");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, odd + "\n");

  // The plan list is asked for without the user's token.
  WebResponse plans = Serve("GET", "/api/plans");
  EXPECT_EQ(plans.status, 200);
  // The same list is fetched straight from the backend, so the expected text needs no copy of the
  // plans here.
  EXPECT_EQ(plans.body, be_->Call("GET", "/v1/plans").body + "\n");
  auto logged = Logged("/v1/plans");
  ASSERT_FALSE(logged.empty());
  // The first entry is checked because the direct call above comes later and may be logged too.
  EXPECT_EQ(logged.front()["auth"], "none");
}

TEST_F(RoutesTest, ConfigScriptCarriesThePageLinks) {
  WebResponse res = Serve("GET", "/config.js");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  const std::string prefix = "window.ORVANTA_CONFIG = ";
  // These two must stop the test on failure, as the slice below relies on both ends being there.
  ASSERT_TRUE(res.body.starts_with(prefix)) << res.body;
  ASSERT_TRUE(res.body.ends_with(";\n")) << res.body;
  // Cuts off the assignment in front, 24 characters, and the semicolon and line feed behind, which
  // are the 2; what is left must be plain JSON.
  Json config = Json::parse(res.body.substr(prefix.size(), res.body.size() - prefix.size() - 2));
  // Equality over the whole object, so a link added to the script has to be added here too.
  EXPECT_EQ(config, (Json{{"privacyUrl", settings::kPrivacyUrl},
                          {"downloadUrl", settings::kDownloadPageUrl},
                          {"appleIdGuideUrl", settings::kAppleIdGuideUrl}}));
}

}  // namespace
}  // namespace orv::app
