// Starts that open a TUN adapter: the service runs in a network namespace made
// for the test, so the host's routing is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "integration/service/service_process.h"
#include "ipc/client.h"
#include "support/sync.h"

using namespace orv;

namespace {

// Each test runs the real service inside its own network namespace, talks to it from the test
// process through ipc::Call, and finally ends it with a signal that must give exit status 0.
// Results are judged from the replies, from log lines counted or ordered in the service's text,
// and, in two tests, from whether the adapter exists. This configuration names no routes and no
// remote node, so starting it needs no name lookup.
const std::string kGood =
    R"({"inbounds":[{"protocol":"tun","settings":{"mtu":1500,"gateway":["10.255.0.1/30"]}}],)"
    R"("outbounds":[{"protocol":"freedom","tag":"direct"}]})";

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so netns_ stays null; the test body does not run then, but
    // TearDown still does.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN adapter";
    netns_ = std::make_unique<test::NetNs>();
    ::setenv("ORVANTA_PIPE", dir_.socket().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ORVANTA_PIPE"); }

  // Only the service enters the namespace. Its socket is a filesystem path, which network
  // namespaces do not separate, so the test process can connect from outside.
  std::unique_ptr<test::ServiceProcess> spawn(std::vector<std::string> args,
                                              std::vector<std::string> env = {}) {
    auto p = std::make_unique<test::ServiceProcess>(dir_, args, env, netns_->name());
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_TRUE(p->waitListening()) << p->output();
    return p;
  }

  // Any failure of the `ip` command reads as "no adapter", since only exit status 0 counts as
  // present.
  bool adapterExists() const {
    return std::system(("ip -n " + netns_->name() + " link show Orvanta >/dev/null 2>&1").c_str()) == 0;
  }

  static ipc::CallResult start() { return ipc::Call(Context(), "start", kGood, "", "", 0); }

  // Declared before netns_ and outliving every process a test body starts, as ServiceProcess keeps
  // a reference to it.
  test::ServiceDir dir_;
  std::unique_ptr<test::NetNs> netns_;
};

TEST_F(TunnelTest, ConcurrentStartsRunOneAfterTheOther) {
  auto service = spawn({"debug"});
  // launch::async forces real threads; a deferred call would run only inside get(), and the two
  // starts would never overlap. On an early return the futures' destructors wait for their calls
  // while `service` is still alive.
  auto a = std::async(std::launch::async, start);
  auto b = std::async(std::launch::async, start);
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r.error) << r.error.message() << "\n" << service->output();
    EXPECT_TRUE(r.response->status->running) << r.response->status->error;
    EXPECT_GT(r.response->status->since, 0);
    EXPECT_EQ(r.response->status->stats, R"({"downlink":0,"uplink":0})");
  }
  EXPECT_TRUE(adapterExists());
  auto out = service->output();
  // Both starts log success, the second replacing the first's engine, yet no disconnect line may
  // appear until the explicit stop below brings that count from 0 to 1.
  EXPECT_EQ(count(out, "隧道已启动，用时 "), 2u) << out;
  EXPECT_EQ(count(out, "隧道已断开"), 0u) << "a replaced engine is no disconnect";

  auto stopped = ipc::Call(Context(), "stop", "", "", "", 0);
  ASSERT_FALSE(stopped.error);
  EXPECT_FALSE(stopped.response->status->running);
  EXPECT_EQ(stopped.response->status->since, 0);
  EXPECT_EQ(count(service->output(), "隧道已断开"), 1u);
  EXPECT_FALSE(adapterExists());
  EXPECT_EQ(service->stop(SIGINT), 0);
}

TEST_F(TunnelTest, InterruptStopsTheRunningTunnel) {
  std::size_t disconnects = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    auto service = spawn({"debug"});
    ASSERT_FALSE(start().error) << service->output();
    EXPECT_EQ(service->stop(sig), 0);
    // The expected count carries across the loop: 1 after SIGINT, 2 after SIGTERM, because the
    // second run's output still includes the first's.
    EXPECT_EQ(count(service->output(), "隧道已断开"), ++disconnects) << service->output();
  }
}

TEST_F(TunnelTest, ServiceStopDisconnectsBeforeReportingStopped) {
  std::string notify = (dir_.path() / "notify.sock").string();
  // Without "debug" the messages are looked for in the log file instead of the captured output.
  auto service = spawn({}, {"NOTIFY_SOCKET=" + notify});
  ASSERT_FALSE(start().error) << test::readFile(dir_.logFile());
  EXPECT_EQ(service->stop(SIGTERM), 0);
  std::string log = test::readFile(dir_.logFile());
  auto down = log.find("隧道已断开");
  ASSERT_NE(down, std::string::npos) << log;
  EXPECT_LT(down, log.find("服务已停止")) << log;
}

// The nodes' names are looked up before the routes go in. With a resolver
// that never answers, "status" is still answered at once (the lookups take
// no lock it needs) and "stop" ends the start without waiting them out.
TEST_F(TunnelTest, StatusNeverWaitsForTheNodesNamesAndStopEndsTheirLookup) {
  // The namespace's resolver: a server on its loopback that notes each
  // query and answers none (`ip netns exec` puts this file in place).
  const std::string etc = "/etc/netns/" + netns_->name();
  std::filesystem::create_directories(etc);
  // This folder lies outside the test's temporary one, so it needs its own removal. Declared
  // before both processes, the guard runs after they are gone.
  test::OnExit removeEtc([&] { std::filesystem::remove_all(etc); });
  // Written and closed before any `ip netns exec`, which mounts it at launch. With one silent
  // server, 5 s times 3 attempts keeps a lookup pending for about 15 s.
  std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n";
  test::ServiceProcess silent(
      test::ServiceProcess::Program{{"ip", "netns", "exec", netns_->name(), "python3", "-c",
                                     "import socket\n"
                                     "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                     "s.bind(('127.0.0.1', 53))\n"
                                     "print('ready', flush=True)\n"
                                     "while True:\n"
                                     "  s.recv(512)\n"
                                     "  print('query', flush=True)\n"},
                                    "silent-dns.txt"},
      dir_);
  // A query sent before the port is bound would be refused at once, and the lookup would fail
  // instead of hanging.
  ASSERT_TRUE(silent.waitOutput("ready")) << silent.output();
  auto service = spawn({"debug"});

  std::string nodes;
  // Distinct names, node0.slow.test to node14.slow.test, give the start 15 separate lookups.
  for (int i = 0; i < 15; ++i) {
    nodes += std::string(i ? "," : "") + R"({"protocol":"vless","tag":"n)" + std::to_string(i) +
             R"(","settings":{"vnext":[{"address":"node)" + std::to_string(i) +
             R"(.slow.test","port":443,"users":[{"id":"5783a3e7-e373-51cd-8642-c83782b807c5"}]}]}})";
  }
  const std::string doc = R"({"inbounds":[{"protocol":"tun","settings":{"mtu":1500,"gateway":["10.255.0.1/30"],)"
                          R"("autoSystemRoutingTable":["0.0.0.0/0"]}}],"outbounds":[)" + nodes + "]}";
  auto starting = std::async(std::launch::async, [&] { return ipc::Call(Context(), "start", doc, "", "", 0); });
  // The first query proves that the start has reached its lookups, so the status call below really
  // overlaps them.
  ASSERT_TRUE(silent.waitOutput("query")) << silent.output() << service->output();

  auto status = ipc::Call(Context(), "status", "", "", "", 0);
  ASSERT_FALSE(status.error) << status.error.message();
  EXPECT_FALSE(status.response->status->running);
  // A zero wait only peeks: `timeout` means the start is still pending after status was answered.
  ASSERT_EQ(starting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the start ended before status was asked: " << service->output();

  auto stopped = ipc::Call(Context(), "stop", "", "", "", 0);
  ASSERT_FALSE(stopped.error) << stopped.error.message();
  auto started = starting.get();
  // The cancelled start must itself return, with the cancellation as its error, and leave no
  // adapter behind.
  EXPECT_NE(started.error.message().find("context canceled"), std::string::npos) << started.error.message();
  EXPECT_FALSE(adapterExists());
  EXPECT_EQ(service->stop(SIGINT), 0);
}

}  // namespace
