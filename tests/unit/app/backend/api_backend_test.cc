// The backend client against the stand-in over real HTTPS: base choice and
// failover, refusals, the answer cap and the request headers.
#include <gtest/gtest.h>

#include "app/backend/api.h"
#include "unit/app/backend_fixture.h"

namespace orv::app {
namespace {

using testing::BackendTest;
using Json = nlohmann::json;

class ApiTest : public BackendTest {
 protected:
  // An Api over `bases` whose current base is `current` (-1: none saved).
  std::shared_ptr<Api> MakeApi(const std::vector<int>& bases, int current = -1) {
    // A second call within one test opens the same data folder again, so passing -1 saves nothing
    // but does not clear a base saved earlier either.
    store_ = OpenTestStore();
    if (current >= 0) {
      // Saved before the client is built, so that the client starts out with this base as its
      // current one.
      EXPECT_FALSE(store_->UpdateSettings([&](Settings& s) { s.api_base = Base(current); }));
    }
    return NewApi(store_, Options(bases));
  }

  // Decodes the answer even when the caller passes no `out`, so a 200 with a broken body is an
  // error here, unlike a Request given a null destination.
  Error Plans(Api& api, app::Json* out = nullptr) {
    app::Json ignored;
    return api.Request(Context().WithTimeout(std::chrono::seconds(20)), "GET", "/v1/plans", "",
                       std::nullopt, IntoJson(out ? *out : ignored));
  }

  std::shared_ptr<Store> store_;
};

TEST_F(ApiTest, FirstRequestProbesAndSavesTheWinner) {
  auto api = MakeApi({0});
  ASSERT_FALSE(store_->UpdateSettings([](Settings& s) { s.api_base = "https://gone.test"; }));
  // Built anew so that the client starts from the settings just changed; the saved base is not in
  // its list.
  api = NewApi(store_, Options({0}));
  EXPECT_EQ(api->currentBase(), "") << "a saved base outside the list is ignored";
  app::Json plans;
  ASSERT_FALSE(Plans(*api, &plans));
  EXPECT_TRUE(plans.is_object());
  EXPECT_EQ(api->currentBase(), Base(0));
  EXPECT_EQ(store_->Settings().api_base, Base(0));
  // The list holds one base, so one probe is one ping.
  EXPECT_EQ(Logged("/v1/ping").size(), 1u);
}

TEST_F(ApiTest, TransportFailureMovesToAnotherBaseAndStaysThere) {
  auto api = MakeApi({0, 1}, 0);
  ASSERT_FALSE(be_->SetDead("refuse", 0));
  ASSERT_FALSE(Plans(*api));
  EXPECT_EQ(api->currentBase(), Base(1));
  EXPECT_EQ(store_->Settings().api_base, Base(1));
  EXPECT_EQ(OpenTestStore()->Settings().api_base, Base(1)) << "saved in settings.json";

  ASSERT_FALSE(be_->SetDead("off", 0));
  ASSERT_FALSE(Plans(*api));
  auto plans = Logged("/v1/plans");
  // The refused attempt on base 0 never reached the log: two calls leave two entries, though the
  // first call tried two bases.
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0]["base"], 1);
  EXPECT_EQ(plans[1]["base"], 1) << "later requests stay on the new base";
}

TEST_F(ApiTest, FailureWithOnlyTheSameBaseAnsweringIsNotRepeated) {
  auto api = MakeApi({0, 1}, 0);
  // Leaves base 0 as the only one that can answer the probe. The 503 is served once, so a repeated
  // request would succeed and show up both as a missing error and as a second log entry.
  ASSERT_FALSE(be_->SetDead("refuse", 1));
  Fault({{"path", "/v1/plans"}, {"status", 503}, {"count", 1}});
  Error err = Plans(*api);
  EXPECT_EQ(err.message(), "unexpected response 503");
  EXPECT_EQ(Logged("/v1/plans").size(), 1u);
  EXPECT_EQ(Logged("/v1/ping").size(), 1u) << "the probe ran; only the current base answered";
  EXPECT_EQ(api->currentBase(), Base(0));
}

TEST_F(ApiTest, PingMustCarryOurServiceWordExactly) {
  // Wrong case, a trailing blank, a number, a missing field and a body that is not JSON: each must
  // fail, since the word is compared exactly and as a string.
  for (const char* body : {R"({"service":"Orvanta"})", R"({"service":"orvanta "})",
                           R"({"service":1})", R"({})", "not json"}) {
    // Drops the fault and the log of the previous body. No base was saved by the failed probe, so
    // each round has to probe again.
    ASSERT_FALSE(be_->Reset());
    auto api = MakeApi({1});
    Fault({{"path", "/v1/ping"}, {"status", 200}, {"body", body}});
    Error err = Plans(*api);
    EXPECT_TRUE(err.Is(errNoBase)) << body << ": " << err.message();
    EXPECT_EQ(userMessage(err), "无法连接服务器，请检查网络");
    EXPECT_TRUE(Logged("/v1/plans").empty());
  }
}

TEST_F(ApiTest, NoBasesMeansNoTraffic) {
  // The second list splits into "", "/" and " //", and each is empty once blanks and trailing
  // slashes are gone.
  for (const char* list : {"", ",/, //"}) {
    auto store = OpenTestStore();
    ApiOptions o = Options({0});
    o.bases = list;
    auto api = NewApi(store, o);
    EXPECT_TRUE(api->Request(Context(), "GET", "/v1/plans", "", std::nullopt, nullptr).Is(errNoBase));
  }
  EXPECT_TRUE(Logged().empty());
}

TEST_F(ApiTest, AnswersThatAreNotTheBackendSpeakingCauseAProbe) {
  // An error code in the body is what marks a refusal as the backend's own. With one, the base is
  // evidently working and no probe runs; without one, something else may have answered, so the
  // client probes once.
  struct Case {
    Json fault;
    std::string error;  // exact text
    bool api_error;
  } cases[] = {
      {{{"status", 302}, {"body", ""}}, "unexpected response 302", false},
      // The stand-in fills an empty 404 with a code, so blanks stand for "empty".
      {{{"status", 404}, {"body", " "}}, "unexpected response 404", false},
      {{{"status", 404}, {"body", R"({"error":""})"}}, "unexpected response 404", false},
      {{{"status", 502}, {"body", "<html>bad gateway</html>"}}, "unexpected response 502", false},
      {{{"status", 404}, {"error", "no_such_thing"}}, "API 404 no_such_thing", true},
      {{{"status", 403}, {"error", "account_disabled"}}, "API 403 account_disabled", true},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(be_->Reset());
    auto api = MakeApi({0}, 0);
    c.fault["path"] = "/v1/plans";
    Fault(c.fault);
    Error err = Plans(*api);
    EXPECT_EQ(err.message(), c.error) << c.fault.dump();
    EXPECT_EQ(ApiError::From(err).has_value(), c.api_error);
    // For example, 404 with "no_such_thing" leaves no ping, while 404 with an empty code leaves
    // one.
    EXPECT_EQ(Logged("/v1/ping").size(), c.api_error ? 0u : 1u) << c.fault.dump();
    EXPECT_EQ(Logged("/v1/plans").size(), 1u) << "never followed or repeated: " << c.fault.dump();
  }
  auto api = MakeApi({0}, 0);
  ASSERT_FALSE(be_->Reset());
  Fault({{"path", "/v1/plans"}, {"status", 404}, {"error", "no_such_thing"}});
  EXPECT_EQ(userMessage(Plans(*api)), "服务暂时不可用（404）");
}

TEST_F(ApiTest, AnswerBodiesAreCutAtFourMebibytes) {
  auto api = MakeApi({0}, 0);
  // Builds valid JSON of exactly `total` bytes: 8 for the head, 2 for the closing quote and brace,
  // the rest filler. At the cap of 4194304 bytes the value is therefore 4194294 long, the cap - 10
  // checked below.
  auto padded = [](size_t total) {
    std::string head = R"({"pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  const size_t cap = 4 * 1024 * 1024;
  Fault({{"path", "/v1/plans"}, {"status", 200}, {"body", padded(cap)}, {"count", 1}});
  app::Json out;
  ASSERT_FALSE(Plans(*api, &out)) << "exactly 4 MiB still decodes";
  EXPECT_EQ(out["pad"].get<std::string>().size(), cap - 10);

  // One byte over the cap loses the closing brace, so decoding fails. The status was 200, hence no
  // ApiError. This fault has no count and still serves the request without a destination below.
  Fault({{"path", "/v1/plans"}, {"status", 200}, {"body", padded(cap + 1)}});
  Error err = Plans(*api, &out);
  EXPECT_TRUE(err);
  EXPECT_FALSE(ApiError::From(err));
  EXPECT_FALSE(api->Request(Context(), "GET", "/v1/plans", "", std::nullopt, nullptr))
      << "without a destination the body is ignored";

  ASSERT_FALSE(be_->Reset());
  Fault({{"path", "/v1/plans"}, {"status", 200}, {"body", ""}});
  EXPECT_EQ(Plans(*api, &out).message(), "unexpected end of JSON input");
  EXPECT_FALSE(api->Request(Context(), "GET", "/v1/plans", "", std::nullopt, nullptr));
}

TEST_F(ApiTest, CertificatesAreAlwaysVerified) {
  auto store = OpenTestStore();
  ApiOptions o = Options({0});
  o.extra_ca_file.clear();  // the stand-in's CA is not among the system's
  auto api = NewApi(store, o);
  // Calls http directly to see the transport error itself; Request below reports only that no base
  // answered its probe.
  Error err = api->http(Context(), Base(0), "GET", "/v1/ping", "", std::nullopt, nullptr);
  EXPECT_TRUE(err.Is(ErrTransport)) << err.message();
  EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
  EXPECT_TRUE(api->Request(Context(), "GET", "/v1/plans", "", std::nullopt, nullptr).Is(errNoBase));
  EXPECT_TRUE(Logged().empty());
}

TEST_F(ApiTest, RequestHeaders) {
  auto api = MakeApi({0}, 0);
  ASSERT_FALSE(Plans(*api));
  Error err = api->Request(Context(), "POST", "/v1/auth/refresh", "tok-123",
                           app::Json{{"refreshToken", "r"}}, nullptr);
  EXPECT_EQ(err.message(), "API 401 invalid_refresh_token");

  // Base 0 is already current and the 401 carries a code, so neither request sets off a probe and
  // the log holds exactly these two, in order.
  auto logged = Logged();
  ASSERT_EQ(logged.size(), 2u);
  const Json& get = logged[0]["headers"];
  EXPECT_EQ(get["Accept"], "application/json");
  EXPECT_EQ(get["X-App-Platform"], "windows");
  EXPECT_EQ(get["X-App-Version"], "5");
  EXPECT_FALSE(get.contains("Content-Type"));
  EXPECT_EQ(logged[0]["auth"], "none");

  const Json& post = logged[1]["headers"];
  EXPECT_EQ(post["Content-Type"], "application/json");
  EXPECT_EQ(logged[1]["auth"], "bearer");
  EXPECT_EQ(logged[1]["body"], (Json{{"refreshToken", "<redacted>"}}));
}

}  // namespace
}  // namespace orv::app
