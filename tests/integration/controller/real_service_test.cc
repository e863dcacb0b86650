// The controller against the real service (`service debug` in a network
// namespace made for the test, since a start opens a TUN adapter) and the
// stand-in backend over HTTPS: a connect end to end, a tunnel found running by a
// new app, a tunnel stopped by someone else, a failed reconnect that leaves the
// old tunnel running, an offline connect the service accepts, and a node that
// dies under a connected app.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "integration/controller/connect_env.h"
#include "integration/controller/real_nodes.h"
#include "integration/service/service_process.h"
#include "ipc/client.h"

using namespace orv;
using namespace orv::app;
using namespace std::chrono_literals;

namespace {

using test::InNamespace;
using test::kNodePort;
using test::NodeOutbound;
using test::NodeServer;

constexpr const char* kProbeUrl = "http://127.0.0.1:18204/generate_204";

// A plain HTTP server inside the namespace that answers the latency probe, so
// measurements through the real service succeed there.
class ProbeServer {
 public:
  explicit ProbeServer(const std::string& netns) : netns_(netns), server_(netns, program()) {}
  bool ready() {
    return test::Eventually([&] {
      return std::system(("ip netns exec " + netns_ + " curl -sf -o /dev/null " + kProbeUrl).c_str()) == 0;
    });
  }

 private:
  std::vector<std::string> program() {
    std::ofstream(dir_ / "generate_204") << "";
    return {"/usr/bin/python3", "-m", "http.server", "18204", "--bind", "127.0.0.1", "--directory", dir_.path().string()};
  }
  std::string netns_;
  test::TempDir dir_;
  InNamespace server_;
};

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN adapter";
    if (::access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "needs v2ray (/usr/bin/v2ray) as the nodes";
    netns_ = std::make_unique<test::NetNs>();
    node_ = std::make_unique<NodeServer>(netns_->name());
    env_ = std::make_unique<test::BackendEnv>();
    // Only a node's proxy outbound is measured or tunnelled through here.
    nlohmann::json nodes = test::StandInNodes();
    for (int i = 0; i < 2; ++i) nodes[i]["outbound"] = NodeOutbound(i);
    ASSERT_FALSE(env_->backend().SetNodes(nodes));
    ASSERT_TRUE(node_->ready());
    env_->app().usePipe(dir_.socket());
  }
  void TearDown() override {
    controller_.reset();
    if (service_) service_->stop(SIGINT);
  }

  // Starts the service as the service manager would: on the controller's request.
  Error startService() {
    if (service_ && service_->wait(0ms) < 0) return {};  // already running
    service_ = std::make_unique<test::ServiceProcess>(
        dir_, std::vector<std::string>{"debug"}, std::vector<std::string>{"ORVANTA_DEV_CA_FILE=" + env_->backend().ca_file()},
        netns_->name());
    return {};
  }
  std::shared_ptr<Controller> makeController() {
    return env_->app().make([this] { return startService(); }, kProbeUrl);
  }
  bool adapterExists() {
    return std::system(("ip -n " + netns_->name() + " link show Orvanta >/dev/null 2>&1").c_str()) == 0;
  }
  std::string serviceLog() { return service_ ? service_->output() : ""; }
  // A running service and a controller connected through `node`.
  void connectThrough(const std::string& node) {
    ASSERT_FALSE(startService());
    ASSERT_TRUE(service_->waitListening()) << serviceLog();
    controller_ = makeController();
    ASSERT_FALSE(controller_->SetNode(Context(), node));
    controller_->Connect(Context());
    ASSERT_EQ(controller_->View().state, "connected") << controller_->View().message << "\n" << serviceLog();
  }

  test::ServiceDir dir_;
  std::unique_ptr<test::NetNs> netns_;
  std::unique_ptr<NodeServer> node_;
  std::unique_ptr<test::BackendEnv> env_;
  std::unique_ptr<test::ServiceProcess> service_;
  std::shared_ptr<Controller> controller_;
};

TEST_F(RealService, ConnectEndToEnd) {
  ProbeServer probe(netns_->name());
  ASSERT_TRUE(probe.ready());
  controller_ = makeController();

  // The poll loop starts the installed but stopped service and waits for it.
  Context ctx = Context().WithCancel();
  std::thread loop([&] { controller_->Run(ctx); });
  // Ended and joined on every way out, failed ASSERTs included.
  test::OnExit endLoop([&] {
    ctx.Cancel();
    loop.join();
  });
  ASSERT_TRUE(test::Eventually([&] { return env_->app().startAttempts == 1; }));
  ASSERT_TRUE(test::Eventually([&] { return ipc::Call(Context(), "status", "", "", "", 0).response.has_value(); }));
  EXPECT_EQ(env_->app().startAttempts, 1);
  ASSERT_TRUE(test::Eventually([&] { return controller_->View().nodes.size() == 2; }))
      << "the list is fetched at start";

  controller_->Toggle(ctx);
  ASSERT_TRUE(test::WaitState(*controller_, "connected")) << controller_->View().message << "\n" << serviceLog();

  // "auto": both nodes measured through the real service, the faster one chosen.
  View v = controller_->View();
  ASSERT_EQ(v.nodes.size(), 2u);
  for (const NodeView& n : v.nodes) EXPECT_GE(n.latency.value_or(-2), 0) << n.id;
  ASSERT_TRUE(v.node);
  const std::string chosen = v.node->id;
  EXPECT_EQ(chosen, controller_->best({env_->listed("hk1"), env_->listed("jp1")}).id);
  EXPECT_EQ(env_->session(), EncodeSession(env_->listed(chosen)));
  EXPECT_TRUE(adapterExists()) << "the service runs the backend's document";

  // The tray followed: connecting, then connected with the node's name.
  const std::string connectedText = "Orvanta：已连接 · " + env_->listed(chosen).name;
  ASSERT_TRUE(test::Eventually([&] { return env_->app().tray.has(connectedText); }));
  EXPECT_TRUE(env_->app().tray.has("Orvanta：连接中"));

  // Polls keep it connected, with the service's counters; the account summary
  // comes in after the connect.
  for (int i = 0; i < 2; ++i) controller_->poll(ctx);
  v = controller_->View();
  EXPECT_EQ(v.state, "connected");
  EXPECT_EQ(v.service, "ok");
  EXPECT_TRUE(test::Eventually([&] { return controller_->View().me.has_value(); })) << controller_->View().me_error;

  controller_->Toggle(ctx);
  ASSERT_TRUE(test::WaitState(*controller_, "idle")) << controller_->View().message;
  EXPECT_FALSE(adapterExists());
  EXPECT_TRUE(test::Eventually([&] { return env_->app().tray.has("Orvanta：未连接"); }));
  EXPECT_FALSE(env_->app().tray.has("Orvanta：连接失败"));
}

TEST_F(RealService, ResumedByANewAppAndDroppedByAnotherClient) {
  ASSERT_NO_FATAL_FAILURE(connectThrough("jp1"));

  // The app goes away and comes back while the tunnel runs.
  controller_.reset();
  controller_ = makeController();
  EXPECT_EQ(controller_->View().state, "idle");
  controller_->poll(Context());
  View v = controller_->View();
  EXPECT_EQ(v.state, "connected");
  ASSERT_TRUE(v.node);
  EXPECT_EQ(v.node->id, "jp1");
  auto status = ipc::Call(Context(), "status", "", "", "", 0);
  ASSERT_TRUE(status.response && status.response->status);
  EXPECT_EQ(v.since, status.response->status->since);
  EXPECT_TRUE(test::Eventually([&] { return env_->app().tray.has("Orvanta：已连接 · 日本 01"); }));

  // Another client stops the tunnel.
  ASSERT_FALSE(ipc::Call(Context(), "stop", "", "", "", 0).error);
  controller_->poll(Context());
  v = controller_->View();
  EXPECT_EQ(v.state, "failed");
  EXPECT_EQ(v.message, "连接已中断");
  EXPECT_EQ(v.total, 0);
}

TEST_F(RealService, FailedReconnectAndOfflineConnect) {
  ASSERT_NO_FATAL_FAILURE(connectThrough("hk1"));

  // A reconnect refused by the backend fails before the old tunnel is replaced;
  // the next poll finds that tunnel and shows it again.
  ASSERT_FALSE(env_->backend().AddFault({{"path", "/v1/client/config"}, {"status", 403}, {"error", "subscription_required"}}));
  ASSERT_FALSE(controller_->SetNode(Context(), "jp1"));
  ASSERT_TRUE(test::WaitState(*controller_, "failed"));
  controller_->poll(Context());
  View v = controller_->View();
  EXPECT_EQ(v.state, "connected");
  ASSERT_TRUE(v.node);
  EXPECT_EQ(v.node->id, "hk1");

  // Offline: the cached list and hk1's cached document, amended for jp1, run.
  ASSERT_FALSE(env_->backend().SetDead("refuse"));
  controller_->Connect(Context());
  v = controller_->View();
  ASSERT_EQ(v.state, "connected") << v.message << "\n" << serviceLog();
  ASSERT_TRUE(v.node);
  EXPECT_EQ(v.node->id, "jp1");
  EXPECT_TRUE(adapterExists());

  controller_->Disconnect(Context());
  EXPECT_EQ(controller_->View().state, "idle");

  // Without the service, a disconnect still ends idle.
  service_->stop(SIGINT);
  service_.reset();
  env_->app().startAttempts = 0;
  auto stranded = env_->app().make();  // its starter fails: not installed
  stranded->Disconnect(Context());
  EXPECT_EQ(stranded->View().state, "idle");
}

TEST_F(RealService, ADeadNodeIsLeftForTheOtherOne) {
  // Each node a server of its own, so one can be ended alone.
  ProbeServer probe(netns_->name());
  constexpr std::uint16_t kSecondPort = kNodePort + 1;
  auto second = std::make_unique<NodeServer>(netns_->name(), kSecondPort);
  nlohmann::json nodes = test::StandInNodes();
  nodes[0]["outbound"] = NodeOutbound(0);
  nodes[1]["outbound"] = NodeOutbound(1, kSecondPort);
  ASSERT_FALSE(env_->backend().SetNodes(nodes));
  ASSERT_TRUE(probe.ready());
  ASSERT_TRUE(second->ready());
  // The node watch's waits 30 times shorter (a check every second): a dead node is found in seconds.
  env_->app().watchClock = SteadyWatchClock(30);
  ASSERT_NO_FATAL_FAILURE(connectThrough("auto"));
  const std::string dead = controller_->View().node->id;
  const std::string other = dead == "hk1" ? "jp1" : "hk1";

  Context ctx = Context().WithCancel();
  std::thread watcher([&] { controller_->watch(ctx); });
  test::OnExit endWatch([&] {
    ctx.Cancel();
    watcher.join();
  });
  // The chosen node's process ends mid-connection.
  const auto killed = Clock::now();
  if (dead == "hk1") {
    node_.reset();
  } else {
    second.reset();
  }
  std::optional<Clock::time_point> healing;
  ASSERT_TRUE(test::Eventually(
      [&] {
        View v = controller_->View();
        if (!healing && !v.heal.empty()) healing = Clock::now();
        return v.state == "connected" && v.node && v.node->id == other;
      },
      60s))
      << controller_->View().heal << "\n" << serviceLog();
  const auto recovered = Clock::now();
  std::printf("node death to connected on the other node: %lld ms (heal: %lld ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(recovered - killed).count()),
              healing ? static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(recovered - *healing).count())
                      : -1LL);

  EXPECT_EQ(controller_->View().heal, "原节点无响应，已切换到 " + env_->listed(other).name);
  EXPECT_EQ(env_->session(), EncodeSession(env_->listed(other)));
  auto status = ipc::Call(Context(), "status", "", "", "", 0);
  ASSERT_TRUE(status.response && status.response->status);
  EXPECT_TRUE(status.response->status->running) << "the tunnel runs through the other node";
  EXPECT_TRUE(adapterExists());
}

}  // namespace
