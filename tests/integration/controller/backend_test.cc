// Connects against the stand-in backend over real HTTPS, with a stand-in
// service on a real socket that records what it is asked to start: which node
// and configuration a connect chooses online, offline and on refusals.
#include <gtest/gtest.h>

#include "app/backend/api_error.h"
#include "integration/controller/connect_env.h"
#include "unit/app/controller/fake_channel.h"
#include "unit/install/log_capture.h"

using namespace orv;
using namespace orv::app;
using namespace std::chrono_literals;

namespace {

ipc::Response running() {
  ipc::Status s;
  s.running = true;
  s.since = 1;
  s.stats = R"({"downlink":0,"uplink":0})";
  return ipc::Response{"", s, 0};
}

// The configuration of the last "start" the stand-in service received.
std::string lastStart(test::FakeChannel& service) {
  std::string config;
  for (const ipc::Request& r : service.requests()) {
    if (r.op == "start") config = r.config;
  }
  return config;
}

nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

class ConnectWithBackend : public ::testing::Test {
 protected:
  // A "start" answers once startGate_ is open (always, unless a test closes it).
  ConnectWithBackend()
      : service_(env_.app().pipe(), [this](const ipc::Request& r) {
          if (r.op == "start") startGate_.Wait();
          return running();
        }) {}
  // A held start must not keep the service from closing.
  ~ConnectWithBackend() override { startGate_.Open(); }

  // Connects and expects `state` at the end.
  void connect(const std::string& state) {
    controller_->Connect(Context());
    EXPECT_EQ(controller_->View().state, state) << controller_->View().message;
  }

  test::BackendEnv env_;
  test::Gate startGate_{true};
  test::FakeChannel service_;
  std::shared_ptr<Controller> controller_ = env_.app().make();
};

TEST_F(ConnectWithBackend, OnlineConfigurationGoesToTheServiceAsReceived) {
  ASSERT_FALSE(controller_->SetNode(Context(), "jp1"));
  connect("connected");

  const std::string sent = lastStart(service_);
  EXPECT_EQ(sent, env_.cachedConfig("smart")) << "cached as received, sent as received";
  EXPECT_EQ(parsed(sent)["outbounds"][0], parsed(env_.listed("jp1").outbound));
  EXPECT_EQ(env_.targets("/v1/client/config"),
            std::vector<std::string>{"/v1/client/config?mode=smart&node=jp1&platform=windows"});
  EXPECT_EQ(env_.session(), EncodeSession(env_.listed("jp1")));

  View v = controller_->View();
  ASSERT_TRUE(v.node);
  EXPECT_EQ(v.node->id, "jp1");
  EXPECT_GT(v.since, 0);
  EXPECT_TRUE(test::Eventually([&] { return env_.app().tray.has("Orvanta：已连接 · 日本 01"); }));
  EXPECT_TRUE(env_.app().tray.has("Orvanta：连接中"));
  EXPECT_TRUE(test::Eventually([&] { return controller_->View().me.has_value(); }))
      << "the summary is refreshed after a connect";

  // A node the backend no longer lists: the first one serves, the choice stays.
  ASSERT_FALSE(controller_->SetNode(Context(), "gone"));  // connected: reconnects
  ASSERT_TRUE(test::Eventually([&] { return env_.session() == EncodeSession(env_.listed("hk1")); }));
  ASSERT_TRUE(test::WaitState(*controller_, "connected"));
  EXPECT_EQ(env_.app().store()->Settings().node_id, "gone");
  EXPECT_EQ(service_.requestCount("start"), 2);
}

TEST_F(ConnectWithBackend, UnreachableBackendFallsBackOnTheAmendedCache) {
  connect("connected");  // auto: both nodes measure 0 ms here, so the first (hk1) serves
  ASSERT_EQ(env_.session(), EncodeSession(env_.listed("hk1")));
  const Node jp1 = env_.listed("jp1");
  controller_->Disconnect(Context());  // so the choices below do not reconnect

  // A cached document with two proxy outbounds, made for hk1.
  nlohmann::ordered_json cached = nlohmann::ordered_json::parse(env_.cachedConfig("smart"));
  cached["outbounds"].push_back(cached["outbounds"][0]);
  ASSERT_FALSE(env_.app().store()->WriteCacheRaw("config-smart.json", cached.dump()));
  ASSERT_FALSE(controller_->SetNode(Context(), "jp1"));

  // The configuration alone unreachable: logged, cache used.
  ASSERT_FALSE(env_.backend().AddFault({{"path", "/v1/client/config"}, {"status", 503}}));
  {
    test::LogCapture log;
    connect("connected");
    bool logged = false;
    for (const std::string& line : log.lines()) logged |= line.starts_with("拉配置失败，用缓存：");
    EXPECT_TRUE(logged);
  }
  nlohmann::json sent = parsed(lastStart(service_));
  ASSERT_EQ(sent["outbounds"].size(), cached["outbounds"].size());
  EXPECT_EQ(sent["outbounds"][0], parsed(jp1.outbound));
  EXPECT_EQ(sent["outbounds"].back(), parsed(jp1.outbound));
  EXPECT_EQ(sent["outbounds"][1], parsed(cached["outbounds"][1].dump())) << "other outbounds pass through";
  EXPECT_EQ(sent["dns"]["queryStrategy"], "UseIP") << "jp1 carries IPv6";
  EXPECT_EQ(sent["routing"], parsed(cached["routing"].dump()));

  // The whole backend gone, and a fresh controller: the list comes from nodes.json.
  controller_->Disconnect(Context());
  ASSERT_FALSE(env_.backend().ClearFaults());
  ASSERT_FALSE(env_.backend().SetDead("refuse"));
  cached.erase("dns");
  ASSERT_FALSE(env_.app().store()->WriteCacheRaw("config-smart.json", cached.dump()));
  ASSERT_FALSE(controller_->SetNode(Context(), "hk1"));
  controller_.reset();
  controller_ = env_.app().make();
  ASSERT_EQ(controller_->View().nodes.size(), 2u);
  connect("connected");
  sent = parsed(lastStart(service_));
  EXPECT_FALSE(sent.contains("dns")) << "no dns stays without dns";
  EXPECT_EQ(sent["outbounds"][0], parsed(env_.listed("hk1").outbound));

  // A mode never connected in has no cache, even though the other mode has one.
  controller_->Disconnect(Context());
  ASSERT_FALSE(controller_->SetMode(Context(), "global"));
  connect("failed");
  EXPECT_EQ(controller_->View().message, "无法连接服务器，且没有可用的缓存配置");
}

TEST_F(ConnectWithBackend, RefusalsAreFinal) {
  connect("connected");  // leaves a cached list and configuration behind
  const int starts = service_.requestCount("start");
  for (const char* path : {"/v1/client/config", "/v1/nodes"}) {
    ASSERT_FALSE(env_.backend().AddFault({{"path", path}, {"status", 403}, {"error", "subscription_required"}}));
    connect("failed");
    EXPECT_EQ(controller_->View().message, (ApiError{403, "subscription_required"}.UserMessage())) << path;
    ASSERT_FALSE(env_.backend().ClearFaults());
  }
  EXPECT_EQ(service_.requestCount("start"), starts) << "no cached fallback after a refusal";
}

TEST_F(ConnectWithBackend, EmptyListClearsTheCacheAndFails) {
  connect("connected");
  ASSERT_FALSE(env_.backend().SetNodes(nlohmann::json::array()));
  connect("failed");
  EXPECT_EQ(controller_->View().message, "暂无可用节点");
  EXPECT_TRUE(controller_->View().nodes.empty());
  EXPECT_EQ(app::testing::ReadAll(env_.app().cacheFile(kNodesCache)), R"({"nodes":[]})");
}

TEST_F(ConnectWithBackend, NodeIdIsEscapedInTheQuery) {
  nlohmann::json nodes = test::StandInNodes();
  nodes[1]["id"] = "j p&1";
  ASSERT_FALSE(env_.backend().SetNodes(nodes));
  ASSERT_FALSE(controller_->SetNode(Context(), "j p&1"));
  connect("connected");
  EXPECT_EQ(env_.targets("/v1/client/config"),
            std::vector<std::string>{"/v1/client/config?mode=smart&node=j+p%261&platform=windows"});
  EXPECT_EQ(parsed(lastStart(service_))["outbounds"][0], parsed(env_.listed("j p&1").outbound));
}

TEST_F(ConnectWithBackend, ToggleWhileConnectingDoesNothing) {
  // The connect is held at its start request, so it is certainly still under way.
  startGate_.Close();
  controller_->Toggle(Context());
  ASSERT_TRUE(test::Eventually([&] { return service_.requestCount("start") == 1; }));
  ASSERT_EQ(controller_->View().state, "connecting");
  controller_->Toggle(Context());
  startGate_.Open();
  ASSERT_TRUE(test::WaitState(*controller_, "connected"));
  controller_.reset();  // waits for every task it started: a second toggle's would be done
  EXPECT_EQ(service_.requestCount("start"), 1);
  EXPECT_EQ(service_.requestCount("stop"), 0);
}

// "auto" measures every node through the service and takes the fastest; when
// every measurement fails, the first node.
TEST(AutoChoice, MeasuresThenPicksTheFastest) {
  test::BackendEnv env;
  std::atomic<bool> allFail{false};
  test::FakeChannel service(env.app().pipe(), [&](const ipc::Request& r) {
    if (r.op != "measure") return running();
    if (allFail) return ipc::Response{"", std::nullopt, -1};
    return ipc::Response{"", std::nullopt, r.outbound.find(R"("userLevel":2)") != std::string::npos ? 20 : 80};
  });
  auto c = env.app().make();
  c->Connect(Context());
  ASSERT_EQ(c->View().state, "connected") << c->View().message;
  EXPECT_EQ(service.requestCount("measure"), 2);
  EXPECT_EQ(env.session(), EncodeSession(env.listed("jp1")));
  EXPECT_EQ(c->View().nodes[1].latency, 20);

  // A shorter list hides jp1's result without forgetting it.
  ASSERT_FALSE(env.backend().SetNodes(nlohmann::json::array({test::StandInNodes()[0]})));
  (void)c->refreshNodes(Context());
  ASSERT_EQ(c->View().nodes.size(), 1u);
  ASSERT_FALSE(env.backend().SetNodes(test::StandInNodes()));
  (void)c->refreshNodes(Context());
  EXPECT_EQ(c->View().nodes[1].latency, 20);

  allFail = true;
  c->Connect(Context());
  ASSERT_EQ(c->View().state, "connected") << c->View().message;
  EXPECT_EQ(service.requestCount("measure"), 4);
  EXPECT_EQ(env.session(), EncodeSession(env.listed("hk1")));
}

TEST(NoService, ConnectFailsAfterOneStartAttempt) {
  test::BackendEnv env;
  auto c = env.app().make();  // its starter fails, as without an installed service
  ASSERT_FALSE(c->SetNode(Context(), "hk1"));
  auto begin = Clock::now();
  c->Connect(Context());
  View v = c->View();
  EXPECT_EQ(v.state, "failed");
  EXPECT_EQ(v.message, "后台服务未运行，请重新安装 Orvanta");
  EXPECT_EQ(env.app().startAttempts, 1);
  EXPECT_LT(Clock::now() - begin, 4s) << "no five seconds of retries";
  EXPECT_TRUE(test::Eventually([&] { return env.app().tray.has("Orvanta：连接失败"); }));
}

}  // namespace
