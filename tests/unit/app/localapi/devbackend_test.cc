// Remote values, the update and the value-route helpers against the stand-in
// backend over real HTTPS: its development key signs, the dev build's key verifies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "app/account/account.h"
#include "app/remote/remote.h"
#include "app/localapi/router_api.h"
#include "app/update/updater.h"
#include "support/devbackend_process.h"
#include "support/sync.h"
#include "unit/app/test_env.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;

std::string errorBody(const char* message) { return Json{{"error", message}}.dump() + "\n"; }

class DevbackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testsupport::DevbackendProcess::Start();
    ASSERT_TRUE(started) << started.error().message();
    backend_ = started->release();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    ASSERT_FALSE(backend_->Reset());
    env_ = std::make_unique<testing::AppEnv>(backend_->base_url(), backend_->ca_file());
  }

  static inline testsupport::DevbackendProcess* backend_ = nullptr;
  std::unique_ptr<testing::AppEnv> env_;
};

TEST_F(DevbackendTest, RemoteValuesSignedWithTheDevelopmentKeyAreAccepted) {
  nlohmann::json values = {{"version", 40},
                           {"notice", {{"id", "n40"}, {"title", "通知"}, {"body", "正文"},
                                       {"minVersionCode", 1}, {"maxVersionCode", nullptr},
                                       {"platforms", {"windows"}}}},
                           {"flags", {{"invite", true}}},
                           {"texts", nlohmann::json::object()},
                           {"supportEmail", "help@orvanta.example"}};
  ASSERT_FALSE(backend_->PublishRemoteValues(values));
  auto remote = NewRemote(env_->api, env_->store);  // the built-in key
  testing::LogCapture logs;
  ASSERT_FALSE(remote->Refresh(Context()));
  EXPECT_EQ(logs.Text(), "");
  auto v = remote->Values();
  EXPECT_EQ(v->version, 40);
  ASSERT_TRUE(v->notice);
  EXPECT_EQ(v->notice->id, "n40");
  ASSERT_TRUE(v->texts);
  EXPECT_TRUE(v->texts->empty());
  EXPECT_EQ(NewRemote(env_->api, env_->store)->Values()->version, 40);  // from the cache

  // A signature the key did not make changes nothing.
  ASSERT_EQ(backend_->Admin("POST", "/admin/remote-values",
                            {{"payload", R"({"version":41})"}, {"sig", "MEUCIQD0"}}).status, 200);
  ASSERT_FALSE(remote->Refresh(Context()));
  EXPECT_EQ(remote->Values()->version, 40);
}

TEST_F(DevbackendTest, AnUpdateDownloadsOverHttpsAndIsVerified) {
  setenv("ORVANTA_DEV_DOWNLOAD_PREFIX", (backend_->base_url() + "/download/").c_str(), 1);
  setenv("ORVANTA_DEV_CA_FILE", backend_->ca_file().c_str(), 1);
  ASSERT_FALSE(backend_->PublishRelease({{"versionCode", 6}, {"versionName", "0.1.6"}, {"size", 200000}}));
  auto updater = NewUpdater(env_->api, env_->store);
  std::string launched;
  updater->Launch = [&](const platform::HeldInstaller& file) {
    launched = file.path();
    return Error();
  };
  ASSERT_FALSE(updater->Check(Context()));
  ASSERT_TRUE(updater->View());
  updater->Start(Context(), nullptr);
  EXPECT_TRUE(test::Eventually([&] { return updater->View()->step != "downloading"; }));
  auto v = updater->View();
  EXPECT_EQ(v->step, "launched") << v->message;
  EXPECT_EQ(testing::Sha256Hex(testing::ReadFile(launched)), v->update.sha256);
  unsetenv("ORVANTA_DEV_DOWNLOAD_PREFIX");
  unsetenv("ORVANTA_DEV_CA_FILE");
}

TEST_F(DevbackendTest, ValueRoutesPassAnswersOnAndTurnRefusalsInto400) {
  auto account = NewAccount(env_->api, env_->store);
  Context app_ctx = Context().WithCancel();
  Handler invite = valueRoute(app_ctx, [&](const Context& ctx, const WebRequest&) {
    return callBackend(*account, ctx, "GET", "/v1/invite", std::nullopt);
  });
  WebRequest req;
  WebResponse ok;
  invite(req, ok);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  EXPECT_NE(ok.body.find("\"code\""), std::string::npos);

  struct Case {
    nlohmann::json fault;
    const char* error;
  } cases[] = {
      {{{"path", "/v1/invite"}, {"status", 403}, {"error", "account_disabled"}}, "账号已停用"},
      {{{"path", "/v1/invite"}, {"status", 401}, {"error", "token_expired"}}, "服务暂时不可用（401）"},
      {{{"path", "/v1/invite"}, {"status", 500}}, "unexpected response 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    ASSERT_FALSE(backend_->ClearFaults());
    ASSERT_FALSE(backend_->AddFault(c.fault));
    WebResponse res;
    invite(req, res);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, errorBody(c.error));
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  }
  ASSERT_FALSE(backend_->ClearFaults());

  // The backend's deadline comes from the application context, not the request.
  app_ctx.Cancel();
  WebResponse ended;
  invite(req, ended);
  EXPECT_EQ(ended.status, 400);
  EXPECT_EQ(ended.body, errorBody("无法连接服务器，请检查网络"));
}

}  // namespace
}  // namespace orv::app
