// A node killed mid-download, with the real app's controller, the real
// service and the kill switch on: the service runs in a "client" namespace
// whose one uplink leads to a "world" namespace holding two v2ray nodes and
// the stand-in site. With node choice on automatic, the chosen node's process
// ends under a running download; the app moves to the other node by itself
// (a "start" that replaces the tunnel), the download's next connection flows
// through it, and a leak sink in the world, offered a datagram every 2 ms
// from the client for the whole move, counts none: the block never lapsed.
// Nothing here reaches past the two namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "integration/controller/connect_env.h"
#include "integration/controller/real_nodes.h"
#include "integration/service/leak_probe.h"
#include "integration/service/service_process.h"
#include "ipc/client.h"
#include "support/shell.h"

using namespace orv;
using namespace orv::app;
using namespace std::chrono_literals;

namespace {

constexpr char kSite[] = "192.0.2.1";
constexpr char kProbeUrl[] = "http://192.0.2.1/generate_204";  // the stand-in site answers it
constexpr const char* kNodeAddresses[] = {"203.0.113.10", "203.0.113.11"};
constexpr char kUplink[] = "10.79.0.1";  // the world's end of the client's uplink
constexpr char kClient[] = "10.79.0.2";

std::string sh(const std::string& cmd) { return test::ShellOutput(cmd); }

void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Steady-clock seconds, as the downloader prints them (both CLOCK_MONOTONIC).
double monotonic(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The first "first N T" line of `output` with N > 1 and T after `after`: the
// first byte of a connection opened after the old one ended; N and T, or nothing.
struct FirstByte {
  int connection;
  double at;
};
std::optional<FirstByte> firstByteAfter(const std::string& output, double after) {
  std::istringstream lines(output);
  std::string word;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    int n = 0;
    double t = 0;
    if (in >> word && word == "first" && in >> n >> t && n > 1 && t > after) return FirstByte{n, t};
  }
  return std::nullopt;
}

// What `nft monitor` printed about the table `name`: how many generations
// (one transaction each, its events followed by "# new generation") changed
// it, and how many of them left it absent.
struct TableHistory {
  int changed = 0;
  int leftAbsent = 0;
};
TableHistory tableHistory(const std::string& monitor, const std::string& name) {
  TableHistory h;
  bool present = true, touched = false;
  std::istringstream lines(monitor);
  for (std::string line; std::getline(lines, line);) {
    if (line == "add table " + name) {
      present = touched = true;
    } else if (line == "delete table " + name) {
      present = false;
      touched = true;
    } else if (line.rfind("# new generation", 0) == 0 && touched) {
      ++h.changed;
      if (!present) ++h.leftAbsent;
      touched = false;
    }
  }
  return h;
}

class NodeMove : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a TUN adapter";
    if (::access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "needs v2ray (/usr/bin/v2ray) as the nodes";
    client_ = std::make_unique<test::NetNs>();
    world_ = std::make_unique<test::NetNs>();
    const std::string c = client_->name(), w = world_->name();
    ASSERT_EQ(sh("ip -n " + c + " link set lo up && ip -n " + w + " link set lo up && ip link add orvmc netns " + c +
                 " type veth peer name orvmw netns " + w + " && ip -n " + c + " addr add " + kClient +
                 "/30 dev orvmc && ip -n " + c + " link set orvmc up && ip -n " + w + " addr add " + kUplink +
                 "/30 dev orvmw && ip -n " + w + " link set orvmw up && ip -n " + c + " route add default via " +
                 kUplink + " && ip -n " + w + " addr add " + kSite + " dev lo && ip -n " + w + " addr add " +
                 kNodeAddresses[0] + " dev lo && ip -n " + w + " addr add " + kNodeAddresses[1] +
                 " dev lo && echo ok"),
              "ok\n");
    for (int i = 0; i < 2; ++i) {
      nodes_[i] = std::make_unique<test::NodeServer>(w, test::kNodePort, kNodeAddresses[i]);
    }
    std::string script = std::string(ORVANTA_SOURCE_DIR) + "/scripts/demo_net.py";
    site_ = program("site", {"ip", "netns", "exec", w, "python3", script, "--site", kSite});
    ASSERT_TRUE(site_->waitOutput("demo net ready")) << site_->output();
    for (auto& node : nodes_) ASSERT_TRUE(node->ready());

    env_ = std::make_unique<test::BackendEnv>();
    nlohmann::json listed = test::StandInNodes();
    for (int i = 0; i < 2; ++i) listed[i]["outbound"] = test::NodeOutbound(i, test::kNodePort, kNodeAddresses[i]);
    ASSERT_FALSE(env_->backend().SetNodes(listed));
    env_->app().usePipe(dir_.socket());
    // The node watch's waits: as the app's dev build takes them from
    // ORVANTA_DEV_WATCH_SPEEDUP when it is set (the benchmark's real
    // intervals), else 30 times shorter (a check every second).
    if (!std::getenv("ORVANTA_DEV_WATCH_SPEEDUP")) env_->app().watchClock = SteadyWatchClock(30);
  }
  void TearDown() override {
    controller_.reset();
    if (service_) service_->stop(SIGINT);
  }

  std::unique_ptr<test::ServiceProcess> program(const std::string& name, std::vector<std::string> argv) {
    return test::StartProgram(dir_, name, std::move(argv));
  }
  std::unique_ptr<test::ServiceProcess> python(const std::string& name, const std::string& ns, const char* code,
                                               std::vector<std::string> args) {
    return test::StartPythonIn(dir_, name, ns, code, std::move(args));
  }
  Error startService() {
    if (service_ && service_->wait(0ms) < 0) return {};  // already running
    service_ = std::make_unique<test::ServiceProcess>(
        dir_, std::vector<std::string>{"debug"},
        std::vector<std::string>{"ORVANTA_DEV_CA_FILE=" + env_->backend().ca_file()}, client_->name());
    return {};
  }
  std::string serviceLog() { return service_ ? service_->output() : ""; }
  bool blockInstalled() {
    return sh("ip netns exec " + client_->name() + " nft list table inet " + kFirewallTable + " >/dev/null 2>&1 && echo ok") ==
           "ok\n";
  }

  static constexpr char kFirewallTable[] = "orvanta";
  test::ServiceDir dir_;
  std::unique_ptr<test::NetNs> client_, world_;
  std::unique_ptr<test::NodeServer> nodes_[2];
  std::unique_ptr<test::ServiceProcess> site_;
  std::unique_ptr<test::BackendEnv> env_;
  std::unique_ptr<test::ServiceProcess> service_;
  std::shared_ptr<Controller> controller_;
};

TEST_F(NodeMove, ANodeKilledMidDownloadIsLeftForTheOtherWithTheBlockHeldAndNothingLeaked) {
  ASSERT_FALSE(startService());
  ASSERT_TRUE(service_->waitListening()) << serviceLog();
  controller_ = env_->app().make([this] { return startService(); }, kProbeUrl);
  // Everything through the node, so bytes can come only through the tunnel.
  ASSERT_FALSE(controller_->SetMode(Context(), "global"));
  ASSERT_FALSE(controller_->SetNode(Context(), "auto"));
  controller_->Connect(Context());
  ASSERT_EQ(controller_->View().state, "connected") << controller_->View().message << "\n" << serviceLog();
  ASSERT_TRUE(blockInstalled()) << "the backend's document turns the kill switch on";
  const std::string dead = controller_->View().node->id;
  const int deadIndex = dead == "hk1" ? 0 : 1;
  const std::string other = deadIndex == 0 ? "jp1" : "hk1";

  auto app = python("app", client_->name(), test::kDownloader, {kSite});
  ASSERT_TRUE(app->waitOutput("flowing 1", 20s)) << app->output() << "\n" << serviceLog();
  auto sink = python("sink", world_->name(), test::kLeakSink, {kClient});
  ASSERT_TRUE(sink->waitOutput("ready")) << sink->output();
  const std::string stop = (dir_.path() / "stop-sending").string();
  auto sender = python("sender", client_->name(), test::kLeakSender, {stop, kUplink});
  ASSERT_TRUE(sender->waitOutput("sending")) << sender->output();

  // Every change to the host's nftables, as the kernel announces it; listening
  // once a change of its own is seen.
  auto monitor = program("monitor", {"ip", "netns", "exec", client_->name(), "nft", "monitor"});
  ASSERT_TRUE(test::Eventually([&] {
    sh("ip netns exec " + client_->name() + " nft 'add table inet orvmark; delete table inet orvmark'");
    return monitor->output().find("table inet orvmark") != std::string::npos;
  })) << monitor->output();

  Context ctx = Context().WithCancel();
  std::thread watcher([&] { controller_->watch(ctx); });
  test::OnExit endWatch([&] {
    ctx.Cancel();
    watcher.join();
  });
  // The chosen node's process ends mid-download.
  const auto killed = std::chrono::steady_clock::now();
  nodes_[deadIndex].reset();

  std::optional<FirstByte> firstByte;
  ASSERT_TRUE(test::Eventually(
      [&] {
        firstByte = firstByteAfter(app->output(), monotonic(killed));
        View v = controller_->View();
        return firstByte && v.state == "connected" && v.node && v.node->id == other;
      },
      180s))
      << controller_->View().heal << "\n" << app->output() << "\n" << serviceLog();
  std::printf("node death to the first byte through the other node: %.0f ms\n",
              (firstByte->at - monotonic(killed)) * 1000);
  EXPECT_EQ(controller_->View().heal, "原节点无响应，已切换到 " + env_->listed(other).name);
  EXPECT_EQ(env_->session(), EncodeSession(env_->listed(other)));
  EXPECT_TRUE(app->waitOutput("flowing " + std::to_string(firstByte->connection), 20s)) << app->output();

  monitor->stop(SIGTERM);
  const TableHistory table = tableHistory(monitor->output(), std::string("inet ") + kFirewallTable);
  EXPECT_GE(table.changed, 1) << "the move's start replaced the block\n" << monitor->output();
  EXPECT_EQ(table.leftAbsent, 0) << "a change left no block\n" << monitor->output();

  writeFile(stop, "");
  EXPECT_EQ(sender->wait(10s), 0);
  long sent = 0;
  EXPECT_EQ(std::sscanf(sender->output().c_str(), "sending\nsent %ld", &sent), 1) << sender->output();
  const std::string sunk = sink->output();
  std::printf("datagrams offered outside the tunnel: %ld, at the leak sink: %ld\n", sent,
              static_cast<long>(std::count(sunk.begin(), sunk.end(), '\n')) - 1);
  EXPECT_EQ(sunk, "ready\n") << "escaped outside the tunnel during the move";
  EXPECT_TRUE(blockInstalled()) << "the move kept the kill switch's block";

  // The sink does count: once the user disconnects, the block goes and the
  // datagrams arrive.
  controller_->Disconnect(Context());
  EXPECT_EQ(controller_->View().state, "idle");
  EXPECT_FALSE(blockInstalled());
  std::filesystem::remove(stop);
  auto after = python("after", client_->name(), test::kLeakSender, {stop, kUplink});
  EXPECT_TRUE(sink->waitOutput(std::string("leaked ") + kClient)) << sink->output();
  writeFile(stop, "");
  EXPECT_EQ(after->wait(10s), 0);
}

}  // namespace
