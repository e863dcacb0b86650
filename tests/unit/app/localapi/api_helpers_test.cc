#include <gtest/gtest.h>

#include "app/backend/api_error.h"
#include "app/localapi/app_view.h"
#include "app/localapi/router_api.h"

namespace orv::app {
namespace {

WebRequest request(std::string method, std::string path, std::string query = "", std::string body = "") {
  WebRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

TEST(ActionRoute, AnswersTheViewAfterTheActionOrTheErrorAs400) {
  Router router;
  int views = 0;
  ViewFn view = [&] { return Json{{"state", "idle"}, {"views", ++views}}; };
  ASSERT_FALSE(actionRoute(router, "/api/copy", [](const WebRequest& req) -> Error {
    return req.Query("text") == "ok" ? Error() : Error::New(kCopyFailedText);
  }, view));
  WebRequest req = request("POST", "/api/copy", "text=ok");
  WebResponse ok = router.Serve(req);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"state\":\"idle\",\"views\":1}\n");
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");

  req.query = "text=no";
  WebResponse failed = router.Serve(req);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "{\"error\":\"复制失败\"}\n");
  EXPECT_EQ(failed.Header("Cache-Control"), "no-store");

  req.method = "GET";  // an action is POST only
  EXPECT_EQ(router.Serve(req).status, 404);
}

TEST(RespondError, UsesTheUsersMessageForBackendFailures) {
  struct Case {
    Error err;
    const char* body;
  } cases[] = {
      {ApiError{403, "account_disabled"}.ToError(), R"({"error":"账号已停用"})"},
      {Error::Wrap("wrapped", ApiError{429, "rate_limited"}.ToError()), R"({"error":"请求过于频繁，请稍后再试"})"},
      {ApiError{500, "teapot"}.ToError(), R"({"error":"服务暂时不可用（500）"})"},
      {errNoBase, R"({"error":"无法连接服务器，请检查网络"})"},
      {Error::New("未知模式 \"x\""), R"({"error":"未知模式 \"x\""})"},
  };
  for (const Case& c : cases) {
    WebResponse res;
    respondError(res, c.err);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, std::string(c.body) + "\n");
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
  }
}

TEST(ValueRoute, ChecksTheOrderIdBeforeTheBodyIsRead) {
  Router router;
  int calls = 0;
  ValueHandler claim = [&](const Context&, const WebRequest& req) -> Result<std::string> {
    ++calls;
    std::string tx;
    if (Error e = readBody(req, {{"txHash", &tx}})) return e;
    return Json{{"id", req.Param("id")}, {"txHash", tx}}.dump();
  };
  ASSERT_FALSE(router.Handle("POST /api/orders/{id}/claim", valueRoute(Context(), requireOrderId(claim))));
  struct Case {
    const char* id;
    const char* body;
    int status;
    const char* answer;
    int calls;
  } cases[] = {
      {"0123ABCD-4567-89ef-0123-456789abcdef", "not json", 400, R"({"error":"订单号格式不对"})", 0},
      {"0123abcd-4567-89ef-0123-456789abcdef", "not json", 400, R"({"error":"输入格式不正确"})", 1},
      {"0123abcd-4567-89ef-0123-456789abcdef", R"({"txHash":" 0xab "})", 200,
       R"({"id":"0123abcd-4567-89ef-0123-456789abcdef","txHash":" 0xab "})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    WebRequest req = request("POST", std::string("/api/orders/") + c.id + "/claim", "", c.body);
    WebResponse res = router.Serve(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, std::string(c.answer) + "\n");
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(ValueRoute, TheDeadlineDerivesFromTheApplicationContext) {
  Context app_ctx = Context().WithCancel();
  std::optional<Clock::duration> left;
  Handler h = valueRoute(app_ctx, [&](const Context& ctx, const WebRequest&) -> Result<std::string> {
    left = ctx.Remaining();
    if (Error e = ctx.Err()) return e;
    return std::string("{}");
  });
  WebRequest req;
  WebResponse res;
  h(req, res);
  ASSERT_TRUE(left);
  // 30 s from the route's start; the margin below is for a loaded machine.
  EXPECT_GT(*left, std::chrono::seconds(20));
  EXPECT_LE(*left, std::chrono::seconds(30));
  app_ctx.Cancel();
  h(req, res);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"无法连接服务器，请检查网络\"}\n");
}

TEST(ServeQr, PngWithoutCacheControlOrPlainText400) {
  WebRequest req = request("GET", "/api/qr", "text=https%3A%2F%2Fsub.example%2Fs%2Fabc");
  WebResponse png;
  serveQr(req, png);
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  EXPECT_EQ(png.Header("Cache-Control"), "");
  EXPECT_EQ(png.body.substr(1, 3), "PNG");

  req.query = "text=" + std::string(3000, 'x');
  WebResponse refused;
  serveQr(req, refused);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "content too long to encode\n");
}

TEST(VisibleNotice, PlatformVersionRangeAndSeenId) {
  auto notice = [](std::vector<std::string> platforms, std::int64_t min, std::optional<std::int64_t> max) {
    Notice n;
    n.id = "n1";
    n.title = "t";
    n.platforms = std::move(platforms);
    n.min_version_code = min;
    n.max_version_code = max;
    return std::optional<Notice>(n);
  };
  struct Case {
    const char* what;
    std::optional<Notice> n;
    const char* seen;
    bool visible;
  } cases[] = {
      {"shown", notice({"macos", "windows"}, 1, std::nullopt), "", true},
      {"no notice", std::nullopt, "", false},
      {"already seen", notice({"windows"}, 1, std::nullopt), "n1", false},
      {"another id was seen", notice({"windows"}, 1, std::nullopt), "n0", true},
      {"empty platforms", notice({}, 1, std::nullopt), "", false},
      {"other platforms only", notice({"android", "Windows"}, 1, std::nullopt), "", false},
      {"min equals current", notice({"windows"}, 5, std::nullopt), "", true},
      {"min above current", notice({"windows"}, 6, std::nullopt), "", false},
      {"max equals current", notice({"windows"}, 0, 5), "", true},
      {"max below current", notice({"windows"}, 0, 4), "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleNotice(c.n, c.seen, 5), c.visible) << c.what;
  }
}

TEST(AppView, MembersLeftOutOrNullAsThePageExpects) {
  RemoteValues empty;
  Settings settings;
  EXPECT_EQ(AppView(empty, settings, 5, std::nullopt).dump(), R"({"flags":null,"texts":null})");

  RemoteValues full;
  full.flags = std::map<std::string, bool>{{"z", false}, {"a", true}};
  full.texts = std::map<std::string, std::string>{};
  full.support_email = "help@orvanta.example";
  Notice n;
  n.id = "n1";
  n.title = "T";
  n.platforms = {"windows"};
  full.notice = n;
  UpdateView update{Update{6, "0.1.6", "https://x/download/a.exe", std::string(64, 'a'), 10, true},
                    "failed", 0.5, "更新失败：安装包校验失败"};
  EXPECT_EQ(AppView(full, settings, 5, update).dump(),
            R"({"flags":{"a":true,"z":false},"texts":{},"supportEmail":"help@orvanta.example",)"
            R"("notice":{"id":"n1","title":"T","body":"","minVersionCode":0,"maxVersionCode":null,"platforms":["windows"]},)"
            R"("update":{"versionCode":6,"versionName":"0.1.6","url":"https://x/download/a.exe","sha256":")" +
                std::string(64, 'a') +
                R"(","size":10,"force":true,"step":"failed","progress":0.5,"message":"更新失败：安装包校验失败"}})");
  settings.seen_notice = "n1";
  EXPECT_FALSE(AppView(full, settings, 5, std::nullopt).contains("notice"));
}

}  // namespace
}  // namespace orv::app
