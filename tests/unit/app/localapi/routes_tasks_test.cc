// What the endpoints start and leave running: the connect behind the toggle, the
// account summary, node reloads after a subscription reset or a recovered account,
// the seen notice, and the update that quits the app after the installer launched.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/account/account.h"
#include "routes_env.h"
#include "support/sync.h"
#include "unit/app/test_env.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;
using testing::RoutesTest;

using test::Eventually;

// Adds a request counter to the routes fixture. Background work shows up in the backend's log some
// time after the response, so tests poll the count with Eventually and don't read it once.
class RouteTasksTest : public RoutesTest {
 protected:
  // How many requests for `path` the backend has logged since the reset.
  static size_t Asked(const std::string& path) { return Logged(path).size(); }
};

TEST_F(RouteTasksTest, ToggleAnswersTheCurrentViewWhileTheConnectRuns) {
  // The connect stalls on the node list, so only an answer that did not wait for
  // it can still show the connection unfinished.
  Fault({{"path", "/v1/nodes"}, {"delayMs", 5000}});
  // The toggle must return without waiting for the 5 second delay put on the node list.
  WebResponse res = Serve("POST", "/api/toggle");
  ASSERT_EQ(res.status, 200);
  std::string state = Json::parse(res.body)["state"];
  // Both states are right here: the connect runs in the background and may not have begun when the
  // view is taken. The poll below then waits for it to show.
  EXPECT_TRUE(state == "idle" || state == "connecting") << state;
  EXPECT_TRUE(Eventually([&] { return Json::parse(Serve("GET", "/api/view").body)["state"] == "connecting"; }));
}

TEST_F(RouteTasksTest, EmailBindingTrimsAndRefreshesTheSummary) {
  const std::string email = "bind@orvanta.example";
  // The address is wrapped in a space, a tab and U+3000, the full-width space that Chinese input
  // methods type, so trimming only ASCII blanks would fail.
  WebResponse sent = Serve("POST", "/api/email/code", Json{{"email", " \t" + email + "\u3000"}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, "{\"ok\":true}\n");
  auto logged = Logged("/v1/auth/email/code");
  ASSERT_EQ(logged.size(), 1u);
  // Read from the backend's log, which shows that the trimmed address was sent on and not merely
  // accepted.
  EXPECT_EQ(logged[0]["body"]["email"], email);

  auto code = be_->EmailCode(email);
  ASSERT_TRUE(code.ok()) << code.error().message();
  // Verification trims both fields as well: the address has a trailing space, the code a leading
  // space and a line feed.
  WebResponse verified =
      Serve("POST", "/api/email/verify", Json{{"email", email + " "}, {"code", " " + *code + "\n"}}.dump());
  ASSERT_EQ(verified.status, 200) << verified.body;
  Json result = Json::parse(verified.body);
  EXPECT_EQ(result["recovered"], false);
  EXPECT_TRUE(result["trialBonus"].is_boolean());
  EXPECT_TRUE(Eventually([] { return Asked("/v1/me") > 0; }));
  // This zero means something only after the wait for /v1/me: on a recovery the nodes are asked
  // for before the summary, so a reload would already be in the log.
  EXPECT_EQ(Asked("/v1/nodes"), 0u);  // nothing was recovered
}

TEST_F(RouteTasksTest, ARecoveredAccountReloadsNodesThenTheSummary) {
  // Another machine binds the address first.
  const std::string email = "recover@orvanta.example";
  {
    // A different machine id and data directory make this store a separate installation, which the
    // backend sees as another device.
    StoreOptions other;
    other.machine_id_source = dirs_.root() + "/other-machine-id";
    testing::WriteAll(other.machine_id_source, std::string(32, 'b') + "\n");
    ::setenv("LOCALAPPDATA", (dirs_.root() + "/other").c_str(), 1);
    // LOCALAPPDATA points to the other directory only while this store opens, and is then set to
    // /local for whatever reads it later in the test.
    auto store = OpenTestStore(other);
    ::setenv("LOCALAPPDATA", (dirs_.root() + "/local").c_str(), 1);
    ASSERT_NE(store, nullptr);
    auto first = NewAccount(NewApi(store, Options({0})), store);
    // The one 20 second limit covers both sending the code and verifying it.
    Context ctx = Context().WithTimeout(20s);
    ASSERT_FALSE(first->SendEmailCode(ctx, email));
    auto code = be_->EmailCode(email);
    ASSERT_TRUE(code.ok());
    ASSERT_TRUE(first->VerifyEmail(ctx, email, *code).ok());
  }
  ASSERT_EQ(Serve("POST", "/api/email/code", Json{{"email", email}}.dump()).status, 200);
  // Fetched after the app's own request for a code, since the code used by the first machine
  // belongs to the earlier binding.
  auto code = be_->EmailCode(email);
  ASSERT_TRUE(code.ok());
  WebResponse verified = Serve("POST", "/api/email/verify", Json{{"email", email}, {"code", *code}}.dump());
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(Json::parse(verified.body)["recovered"], true);
  // The summary is the last step of the reload, so once it is in the log the node request must be
  // there too, and one copy of the log is enough.
  ASSERT_TRUE(Eventually([] { return Asked("/v1/me") > 0; }));
  auto logged = Logged();
  // Gives the sequence number of the first request for a path, or -1 if there was none.
  auto seq = [&](const std::string& path) {
    for (const auto& e : logged) {
      if (e["path"] == path) return e["seq"].get<std::int64_t>();
    }
    return std::int64_t{-1};
  };
  // Needed beside the comparison below: with no node request at all, -1 would still be less than
  // the summary's number.
  EXPECT_GE(seq("/v1/nodes"), 0);
  EXPECT_LT(seq("/v1/nodes"), seq("/v1/me"));
}

TEST_F(RouteTasksTest, ClaimPassesTheHashAsTypedAndRefreshesTheSummary) {
  auto plans = Json::parse(Serve("GET", "/api/plans").body);
  ASSERT_FALSE(plans["plans"].empty());
  // The plan id comes from the backend's own list, so the order can be created for real and later
  // claimed.
  Json order_body = {{"planId", plans["plans"][0]["id"]}, {"chain", "tron"}, {"token", "USDT"}};
  WebResponse order = Serve("POST", "/api/orders", order_body.dump());
  ASSERT_EQ(order.status, 200) << order.body;
  std::string id = Json::parse(order.body)["id"];
  auto created = Logged("/v1/orders");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["body"], order_body);

  EXPECT_EQ(Json::parse(Serve("GET", "/api/orders/" + id).body)["id"], id);
  std::string tx = "0x";
  // 32 rounds of two letters give 64 hex digits, 66 characters with the 0x prefix. Mixed case
  // reveals any lowering on the way to the backend.
  for (int i = 0; i < 32; ++i) tx += "Ab";  // letter case kept as typed
  WebResponse claimed = Serve("POST", "/api/orders/" + id + "/claim", Json{{"txHash", tx}}.dump());
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  auto claims = Logged("/v1/orders/" + id + "/claim");
  ASSERT_EQ(claims.size(), 1u);
  // The outer parentheses keep the preprocessor from splitting the braces at their comma into two
  // macro arguments.
  EXPECT_EQ(claims[0]["body"], (Json{{"txHash", tx}}));
  EXPECT_TRUE(Eventually([] { return Asked("/v1/me") > 0; }));
}

TEST_F(RouteTasksTest, SubscriptionResetReloadsNodesAndLogsAFailure) {
  // Created before the request, so that a line logged early by the background reload is caught as
  // well.
  testing::LogCapture logs;  // test_env.h's capture, safe across threads
  // Only the node list fails. The reset itself succeeds and answers 200 with the new address; the
  // failed reload is reported in the log alone.
  Fault({{"path", "/v1/nodes"}, {"status", 500}, {"error", "boom"}});
  WebResponse res = Serve("POST", "/api/sub/reset");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(Json::parse(res.body).contains("url"));
  EXPECT_TRUE(Eventually([&] { return logs.Text().find("重置订阅后刷新节点失败：") != std::string::npos; }))
      << logs.Text();
  // Shows that the message came from a request that was really made.
  EXPECT_GT(Asked("/v1/nodes"), 0u);
}

TEST_F(RouteTasksTest, ASeenNoticeIsNoLongerSent) {
  Json values = {{"version", 41},
                 {"notice", {{"id", "n41"}, {"title", "通知"}, {"body", "正文"}, {"minVersionCode", 1},
                             {"maxVersionCode", nullptr}, {"platforms", {"windows"}}}},
                 {"flags", Json::object()},
                 {"texts", Json::object()},
                 {"supportEmail", "help@orvanta.example"}};
  ASSERT_FALSE(be_->PublishRemoteValues(values));
  // Refresh runs to its end here, so the next call to /api/app already sees the published notice.
  ASSERT_FALSE(deps_.Remote->Refresh(Context().WithTimeout(20s)));
  EXPECT_EQ(Json::parse(Serve("GET", "/api/app").body)["notice"]["id"], "n41");

  WebResponse seen = Serve("POST", "/api/notice/seen?id=n41");
  EXPECT_EQ(seen.status, 200);
  EXPECT_TRUE(Json::parse(seen.body).contains("state"));  // the connection view
  // The key is left out altogether, not sent as null.
  EXPECT_FALSE(Json::parse(Serve("GET", "/api/app").body).contains("notice"));
  // The id is kept in the store's settings, which is what the notice is matched against.
  EXPECT_EQ(deps_.Store->Settings().seen_notice, "n41");
}

TEST_F(RouteTasksTest, UpdateStartQuitsOneSecondAfterASuccessfulLaunchOnly) {
  ::setenv("ORVANTA_DEV_DOWNLOAD_PREFIX", (be_->base_url() + "/download/").c_str(), 1);
  ::setenv("ORVANTA_DEV_CA_FILE", be_->ca_file().c_str(), 1);
  ASSERT_FALSE(be_->PublishRelease({{"versionCode", 6}, {"versionName", "0.1.6"}, {"size", 20000}}));
  for (bool launches : {false, true}) {
    SCOPED_TRACE(launches ? "launched" : "launch failed");
    std::mutex mu;  // guards launched_at
    std::chrono::steady_clock::time_point launched_at;
    {
      auto updater = NewUpdater(deps_.Api, deps_.Store);
      updater->Launch = [&](const platform::HeldInstaller&) {
        std::lock_guard lk(mu);
        launched_at = std::chrono::steady_clock::now();
        return launches ? Error() : Error::New("无法启动安装程序");
      };
      ASSERT_FALSE(updater->Check(Context().WithTimeout(20s)));
      Deps deps = deps_;
      deps.Updater = updater;
      Router router;
      ASSERT_FALSE(routes(router, app_ctx_, deps));

      WebRequest start;
      start.method = "POST";
      start.path = "/api/update/start";
      WebResponse res = router.Serve(start);
      EXPECT_EQ(res.status, 200);
      EXPECT_TRUE(Json::parse(res.body).contains("state"));
      ASSERT_TRUE(Eventually([&] {
        auto v = updater->View();
        return v && v->step != "downloading";
      }));
      EXPECT_EQ(updater->View()->step, launches ? "launched" : "failed");
    }  // the updater goes with the router: its task, the quit after a launch included, has ended
    std::lock_guard shell_lk(shell_->mu);
    if (launches) {
      ASSERT_EQ(shell_->quits.size(), 1u);
      std::lock_guard lk(mu);
      EXPECT_GE(shell_->quits.front() - launched_at, 1s);
    } else {
      EXPECT_TRUE(shell_->quits.empty());
    }
  }
  ::unsetenv("ORVANTA_DEV_DOWNLOAD_PREFIX");
  ::unsetenv("ORVANTA_DEV_CA_FILE");
}

}  // namespace
}  // namespace orv::app
