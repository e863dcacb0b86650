// The tunnel heals by itself: the real service runs in a "client" namespace
// with two uplinks to a "world" namespace, where a v2ray node and the
// stand-in site live. Mid-download the first uplink goes away and the default
// route falls to the second: the download's connection is reset at once (not
// left to a TCP timeout), the app's next one flows through the adapter and
// the node, the user reconnects nothing, and a leak sink in the world counts
// no packet that left the client outside the tunnel. Nothing here reaches
// past the two namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "integration/service/leak_probe.h"
#include "integration/service/service_process.h"
#include "ipc/client.h"
#include "support/shell.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

constexpr char kSite[] = "192.0.2.1";
constexpr char kNode[] = "203.0.113.10";
constexpr int kNodePort = 10443;
constexpr char kUser[] = "7c1e2d3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr char kUplinkA[] = "10.77.0.1";  // the world's end of each uplink
constexpr char kUplinkB[] = "10.78.0.1";

std::string document() {
  return std::string(R"({"log":{"loglevel":"warning"},
    "inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"Orvanta","mtu":1500,
      "gateway":["172.19.0.1/30"],"autoSystemRoutingTable":["0.0.0.0/0"],"autoSystemWfpBlockLeak":true}}],
    "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":")") +
         kNode + R"(","port":)" + std::to_string(kNodePort) + R"(,"users":[{"id":")" + kUser +
         R"(","encryption":"none"}]}]}}]})";
}

std::string sh(const std::string& cmd) { return test::ShellOutput(cmd); }

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

class HealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a TUN adapter";
    if (::access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "v2ray is not available as the node";
    client_ = std::make_unique<test::NetNs>();
    world_ = std::make_unique<test::NetNs>();
    const std::string c = client_->name(), w = world_->name();
    std::string setup = "ip -n " + c + " link set lo up && ip -n " + w + " link set lo up";
    for (const char* side : {"A", "B"}) {
      std::string net = std::string(side) == "A" ? "10.77.0." : "10.78.0.";
      std::string cl = std::string("orvh") + side + "c", wl = std::string("orvh") + side + "w";
      setup += " && ip link add " + cl + " netns " + c + " type veth peer name " + wl + " netns " + w +
               " && ip -n " + c + " addr add " + net + "2/30 dev " + cl + " && ip -n " + c + " link set " + cl +
               " up && ip -n " + w + " addr add " + net + "1/30 dev " + wl + " && ip -n " + w + " link set " + wl +
               " up";
    }
    // Uplink A is preferred; B takes over when A goes.
    setup += " && ip -n " + c + " route add default via " + kUplinkA + " metric 100" + " && ip -n " + c +
             " route add default via " + kUplinkB + " metric 200" + " && ip -n " + w + " addr add " + kSite +
             " dev lo && ip -n " + w + " addr add " + kNode + " dev lo && echo ok";
    ASSERT_EQ(sh(setup), "ok\n");
    writeFile(dir_.path() / "node.json",
              std::string(R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":")") + kNode +
                  R"(","port":)" + std::to_string(kNodePort) +
                  R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
                  R"("}],"decryption":"none"}}],"outbounds":[{"protocol":"freedom"}]})");
    node_ = program("node", {"ip", "netns", "exec", w, "/usr/bin/v2ray", "-config", (dir_.path() / "node.json").string()});
    std::string script = std::string(ORVANTA_SOURCE_DIR) + "/scripts/demo_net.py";
    site_ = program("site", {"ip", "netns", "exec", w, "python3", script, "--site", kSite});
    ASSERT_TRUE(node_->waitOutput("started")) << node_->output();
    ASSERT_TRUE(site_->waitOutput("demo net ready")) << site_->output();
    ::setenv("ORVANTA_PIPE", dir_.socket().c_str(), 1);
    // The dev build's stand-in for a sleep: seconds added to the sleep clock.
    service_ = std::make_unique<test::ServiceProcess>(
        dir_, std::vector<std::string>{"debug"},
        std::vector<std::string>{"ORVANTA_DEV_SLEEP_FILE=" + sleepFile()}, client_->name());
    ASSERT_TRUE(service_->waitListening()) << service_->output();
  }
  void TearDown() override {
    if (service_) EXPECT_EQ(service_->stop(SIGTERM), 0);
    ::unsetenv("ORVANTA_PIPE");
  }

  std::unique_ptr<test::ServiceProcess> program(const std::string& name, std::vector<std::string> argv) {
    return test::StartProgram(dir_, name, std::move(argv));
  }
  std::unique_ptr<test::ServiceProcess> python(const std::string& name, const std::string& ns, const char* code,
                                               std::vector<std::string> args) {
    return test::StartPythonIn(dir_, name, ns, code, std::move(args));
  }

  std::string sleepFile() const { return (dir_.path() / "slept").string(); }

  // The tunnel started and the app's download flowing through it; the
  // tunnel's `since`.
  long long startDownloading() {
    auto started = ipc::Call(Context(), "start", document(), "", "", 0);
    EXPECT_FALSE(started.error) << started.error.message() << "\n" << service_->output();
    if (started.error || !started.response->status->running) return -1;
    app_ = python("app", client_->name(), test::kDownloader, {kSite});
    EXPECT_TRUE(app_->waitOutput("flowing 1", 20s)) << app_->output() << service_->output();
    return started.response->status->since;
  }
  // The app's download reset and flowing again through the tunnel that ran
  // all along; how long after `from` it flowed.
  std::chrono::milliseconds flowsAgain(std::chrono::steady_clock::time_point from, long long since) {
    EXPECT_TRUE(app_->waitOutput("flowing 2", 20s)) << app_->output() << "\n" << service_->output();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    EXPECT_NE(app_->output().find("reset 1"), std::string::npos) << app_->output();
    auto status = ipc::Call(Context(), "status", "", "", "", 0);
    EXPECT_FALSE(status.error);
    if (!status.error) {
      EXPECT_TRUE(status.response->status->running);
      EXPECT_EQ(status.response->status->since, since) << "the tunnel was restarted";
    }
    return took;
  }

  test::ServiceDir dir_;
  std::unique_ptr<test::NetNs> client_, world_;
  std::unique_ptr<test::ServiceProcess> app_;
  std::unique_ptr<test::ServiceProcess> node_, site_, service_;
};

TEST_F(HealTest, TheDefaultRouteMovingToTheSecondUplinkMidDownloadHealsWithoutALeak) {
  const long long since = startDownloading();
  ASSERT_GT(since, 0);
  auto sink = python("sink", world_->name(), test::kLeakSink, {"10.77.0.2", "10.78.0.2"});
  ASSERT_TRUE(sink->waitOutput("ready")) << sink->output();
  const std::string stop = (dir_.path() / "stop-sending").string();
  auto sender = python("sender", client_->name(), test::kLeakSender, {stop, kUplinkA, kUplinkB});
  ASSERT_TRUE(sender->waitOutput("sending")) << sender->output();

  // Wi-Fi gives way to the cable: uplink A's link goes down, its routes go
  // with it, and the default route is B's. The old connection is reset by
  // the heal (it would otherwise wait for its 30 s timeout) and the next one
  // flows through the new uplink.
  const auto moved = std::chrono::steady_clock::now();
  ASSERT_EQ(sh("ip -n " + client_->name() + " link set orvhAc down && echo ok"), "ok\n");
  auto took = flowsAgain(moved, since);
  std::printf("route change to a megabyte through the new path: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(service_->waitOutput("网络已变化，隧道已恢复（当前网络：IPv4 orvhBc via 10.78.0.1 10.78.0.2/30"))
      << service_->output();
  EXPECT_NE(service_->output().find("断开节点连接 "), std::string::npos) << service_->output();

  writeFile(stop, "");
  EXPECT_EQ(sender->wait(10s), 0);
  EXPECT_NE(sender->output().find("sent"), std::string::npos) << sender->output();
  EXPECT_EQ(sink->output(), "ready\n") << "escaped outside the tunnel";

  // The sink does count: with the tunnel stopped, the datagrams arrive.
  ASSERT_FALSE(ipc::Call(Context(), "stop", "", "", "", 0).error);
  std::filesystem::remove(stop);
  auto after = python("after", client_->name(), test::kLeakSender, {stop, kUplinkB});
  EXPECT_TRUE(sink->waitOutput("leaked 10.78.0.2")) << sink->output();
  writeFile(stop, "");
  EXPECT_EQ(after->wait(10s), 0);
}

// A resume (the dev build's sleep clock told an hour passed) heals the same
// way, though the path is the same: the node connection ends at once.
TEST_F(HealTest, AResumeSimulatedEndsTheNodeConnectionsAndTheDownloadFlowsAgain) {
  const long long since = startDownloading();
  ASSERT_GT(since, 0);
  const auto woke = std::chrono::steady_clock::now();
  writeFile(sleepFile(), "3600\n");
  auto took = flowsAgain(woke, since);
  std::printf("resume to a megabyte through the tunnel: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(service_->waitOutput("系统已唤醒，隧道已恢复（当前网络：IPv4 orvhAc via 10.77.0.1")) << service_->output();
  EXPECT_NE(service_->output().find("断开节点连接 1 条"), std::string::npos) << service_->output();
}

}  // namespace
