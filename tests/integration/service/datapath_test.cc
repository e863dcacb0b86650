// The tunnel carrying a namespace's traffic, driven as the app drives it: the
// real service runs in a "client" namespace whose only way out is a veth pair
// to a "world" namespace, where the stand-in site and DNS server of the demo
// live on addresses of their own. Nothing here can reach past those two
// namespaces: "world" has no route anywhere else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <thread>

#include "support/shell.h"
#include "integration/service/service_process.h"
#include "ipc/client.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

// The site answers /bytes/N with N bytes; the DNS server gives every name
// the site's addresses.
constexpr char kSite4[] = "192.0.2.1";
constexpr char kSite6[] = "2001:db8::1";
constexpr char kWorldDns[] = "198.51.100.53";
constexpr char kWorldVeth[] = "10.77.0.1";  // the client's "local network" neighbour

std::string document(bool killSwitch) {
  return std::string(R"({"log":{"loglevel":"warning"},"stats":{},
    "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}},
    "dns":{"servers":[")") + kWorldDns + R"("]},
    "inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"Orvanta","mtu":1500,
      "gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"dns":["172.19.0.2"],
      "autoSystemRoutingTable":["0.0.0.0/0","::/0"],"autoSystemWfpBlockLeak":)" +
         (killSwitch ? "true" : "false") + R"(}}],
    "outbounds":[{"tag":"proxy","protocol":"freedom"},{"tag":"dns-out","protocol":"dns"}]})";
}

std::string sh(const std::string& cmd) { return orv::test::ShellOutput(cmd); }

class DatapathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a TUN adapter";
    client_ = std::make_unique<test::NetNs>();
    world_ = std::make_unique<test::NetNs>();
    const std::string c = client_->name(), w = world_->name();
    std::string out = sh(
        "ip link add orvdpc netns " + c + " type veth peer name orvdpw netns " + w +
        " && ip -n " + c + " link set lo up && ip -n " + w + " link set lo up" +
        " && ip -n " + c + " addr add 10.77.0.2/30 dev orvdpc && ip -n " + c +
        " addr add fd77::2/64 dev orvdpc nodad && ip -n " + c + " link set orvdpc up" +
        " && ip -n " + w + " addr add " + kWorldVeth + "/30 dev orvdpw && ip -n " + w +
        " addr add fd77::1/64 dev orvdpw nodad && ip -n " + w + " link set orvdpw up" +
        " && ip -n " + c + " route add default via " + kWorldVeth + " && ip -n " + c +
        " -6 route add default via fd77::1" + " && ip -n " + w + " addr add " + kSite4 + " dev lo && ip -n " + w +
        " addr add " + kSite6 + " dev lo && ip -n " + w + " addr add " + kWorldDns + " dev lo && echo ok");
    ASSERT_EQ(out, "ok\n");
    std::string script = std::string(ORVANTA_SOURCE_DIR) + "/scripts/demo_net.py";
    standIns_ = std::make_unique<test::ServiceProcess>(
        test::ServiceProcess::Program{
            {"ip", "netns", "exec", w, "python3", script, "--site", kSite4, "--site", kSite6, "--dns", kWorldDns},
            "stand-ins.txt"},
        dir_);
    ASSERT_TRUE(standIns_->waitOutput("demo net ready")) << standIns_->output();
    ::setenv("ORVANTA_PIPE", dir_.socket().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORVANTA_PIPE");
    if (standIns_) standIns_->stop(SIGTERM);
  }

  std::unique_ptr<test::ServiceProcess> spawnService() {
    auto p = std::make_unique<test::ServiceProcess>(dir_, std::vector<std::string>{"debug"},
                                                    std::vector<std::string>{}, client_->name());
    EXPECT_TRUE(p->waitListening()) << p->output();
    return p;
  }

  std::string inClient(const std::string& cmd) { return sh("ip netns exec " + client_->name() + " " + cmd); }

  // Every rule, route and firewall rule the tunnel may touch in the client
  // (not the link-local address the veth gets whenever the kernel is ready).
  std::string snapshot() {
    return inClient("sh -c 'ip -4 rule; ip -6 rule; ip -4 route show table all; ip -6 route show table all; "
                    "nft list ruleset' | grep -v fe80::");
  }

  // Bytes downloaded from the site at `host` by curl in the client.
  std::string download(const std::string& host, int bytes) {
    return inClient("curl -sS --max-time 20 -o /dev/null -w '%{size_download}' http://" + host + "/bytes/" +
                    std::to_string(bytes));
  }

  // How many of two UDP datagrams the client sends, unmarked, to the world's
  // veth address (port 53 and another) the world receives: that path is the
  // client's local network, which bypasses the adapter.
  int leakedDatagrams() {
    std::string receiver = (dir_.path() / "receiver.py").string();
    std::FILE* f = std::fopen(receiver.c_str(), "w");
    std::fputs(R"(import select, socket, sys
socks = []
for port in (53, 9999):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], port))
    socks.append(s)
print("listening", flush=True)
sys.stdin.readline()  # the datagrams have been sent
n = 0
while True:
    ready, _, _ = select.select(socks, [], [], 0.5)
    if not ready:
        break
    for s in ready:
        s.recv(2048)
        n += 1
print(n, flush=True)
)", f);
    std::fclose(f);
    test::ServiceProcess::Program program{{"sh", "-c", "exec 0<\"$0\"; ip netns exec " + world_->name() +
                                                           " python3 \"$1\" " + kWorldVeth,
                                           (dir_.path() / "go").string(), receiver},
                                          "receiver.txt"};
    std::filesystem::remove(dir_.path() / "receiver.txt");
    ::mkfifo((dir_.path() / "go").c_str(), 0600);
    std::FILE* go = nullptr;
    std::thread opener([&] { go = std::fopen((dir_.path() / "go").c_str(), "w"); });
    test::ServiceProcess world(program, dir_);
    opener.join();
    if (!go || !world.waitOutput("listening")) return -1;
    inClient("python3 -c \"import socket\nfor p in (53, 9999):\n"
             "  socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'leak', ('" +
             std::string(kWorldVeth) + "', p))\"");
    std::fputs("sent\n", go);
    std::fclose(go);
    if (world.wait(5s) != 0) return -1;
    std::filesystem::remove(dir_.path() / "go");
    std::string out = world.output();
    return std::atoi(out.substr(out.find('\n') + 1).c_str());
  }

  // The totals of the status answer, "{"downlink":N,"uplink":N}".
  static std::pair<long long, long long> totals() {
    auto r = ipc::Call(Context(), "status", "", "", "", 0);
    if (r.error || !r.response->status) return {-1, -1};
    long long down = -1, up = -1;
    std::sscanf(r.response->status->stats.c_str(), R"({"downlink":%lld,"uplink":%lld})", &down, &up);
    return {down, up};
  }

  test::ServiceDir dir_;
  std::unique_ptr<test::NetNs> client_, world_;
  std::unique_ptr<test::ServiceProcess> standIns_;
};

TEST_F(DatapathTest, TheNamespacesTrafficGoesThroughTheEngineAndEverythingIsGivenBack) {
  const std::string before = snapshot();
  auto service = spawnService();
  // Without the tunnel, the local network is reachable directly.
  ASSERT_EQ(leakedDatagrams(), 2);
  auto started = ipc::Call(Context(), "start", document(true), "", "", 0);
  ASSERT_FALSE(started.error) << started.error.message() << "\n" << service->output();
  ASSERT_TRUE(started.response->status->running) << started.response->status->error;

  // Both families reach the site through the adapter and the engine: the
  // counters see every byte.
  EXPECT_EQ(download(kSite4, 20'000'000), "20000000");
  EXPECT_EQ(download("[" + std::string(kSite6) + "]", 5'000'000), "5000000");
  auto [down, up] = totals();
  EXPECT_GE(down, 25'000'000);
  EXPECT_GT(up, 0);
  // Names resolve through the adapter's DNS server, answered by the engine.
  EXPECT_EQ(inClient("python3 -c \"import socket, struct\n"
                     "q = struct.pack('!HHHHHH', 7, 0x100, 1, 0, 0, 0) + b'\\x04site\\x04test\\x00' + "
                     "struct.pack('!HH', 1, 1)\n"
                     "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)\n"
                     "s.sendto(q, ('172.19.0.2', 53)); a = s.recv(512)\n"
                     "print(socket.inet_ntoa(a[-4:]))\""),
            std::string(kSite4) + "\n");
  // The kill switch: nothing leaves by the local network, DNS included.
  EXPECT_EQ(leakedDatagrams(), 0);

  // A problem report made now shows what the tunnel holds in the host.
  auto report = ipc::Call(Context(), "report", "", "", "", 0);
  ASSERT_FALSE(report.error) << report.error.message();
  for (const char* part : {"隧道：运行中，", "网卡 Orvanta：已启用，运行中，MTU 1500", "地址 172.19.0.1/30",
                           "地址 fdfe:dcba:9876::1/126", "  0.0.0.0/0 dev Orvanta", "  ::/0 dev Orvanta",
                           "20305 IPv4: lookup main suppress_prefixlength 0",
                           "20306 IPv6: not fwmark 0x4f52 lookup 20306", "table inet orvanta {", "policy drop;"}) {
    EXPECT_NE(report.response->report.find(part), std::string::npos) << part << "\n" << report.response->report;
  }

  auto stopped = ipc::Call(Context(), "stop", "", "", "", 0);
  ASSERT_FALSE(stopped.error);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(leakedDatagrams(), 2);

  // A killed service leaves its rules and firewall behind; the next one
  // removes them before it serves anything.
  ASSERT_FALSE(ipc::Call(Context(), "start", document(true), "", "", 0).error);
  EXPECT_NE(snapshot(), before);
  EXPECT_EQ(service->stop(SIGKILL), 128 + SIGKILL);
  service = spawnService();
  // Both runs write to one output: the second start-up line comes once the
  // clean-up is done.
  auto startUps = [&] {
    std::string out = service->output();
    int n = 0;
    for (auto at = out.find("控制台模式"); at != std::string::npos; at = out.find("控制台模式", at + 1)) ++n;
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; startUps() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  // That run had the kill switch on: its block stays until the user
  // disconnects (or the app starts the tunnel again).
  EXPECT_NE(service->output().find("清理上次运行的残留：replaced firewall table orvanta"), std::string::npos)
      << service->output();
  EXPECT_EQ(leakedDatagrams(), 0);
  ASSERT_FALSE(ipc::Call(Context(), "stop", "", "", "", 0).error);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(leakedDatagrams(), 2);
  EXPECT_EQ(service->stop(SIGTERM), 0);
}

// A leak sink: the client sends a datagram every two milliseconds by its
// local network, unmarked, for as long as the tunnel with the kill switch
// is meant to be up; the world counts what arrives. Replacing the tunnel,
// killing the service and starting again after it must let none through.
TEST_F(DatapathTest, NoMomentWithoutTheBlockFromTheFirstStartToTheStop) {
  auto service = spawnService();
  auto start = [&](const std::string& doc) {
    auto r = ipc::Call(Context(), "start", doc, "", "", 0);
    return r.error ? r.error.message() : r.response->status->error;
  };
  ASSERT_EQ(start(document(true)), "") << service->output();

  test::ServiceProcess sink(
      test::ServiceProcess::Program{
          {"ip", "netns", "exec", world_->name(), "python3", "-c",
           "import socket, sys\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s.bind(('" + std::string(kWorldVeth) + "', 9999))\n"
           "print('ready', flush=True)\n"
           "while True:\n"
           "  print(s.recv(64).decode(), flush=True)\n"},
          "sink.txt"},
      dir_);
  ASSERT_TRUE(sink.waitOutput("ready")) << sink.output();
  const std::string stopFile = (dir_.path() / "stop-sending").string();
  auto sender = [&](const std::string& tag) {
    return std::make_unique<test::ServiceProcess>(
        test::ServiceProcess::Program{
            {"ip", "netns", "exec", client_->name(), "python3", "-c",
             "import os, socket, time\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "n = 0\n"
             "print('sending', flush=True)\n"
             "while not os.path.exists('" + stopFile + "'):\n"
             "  n += 1\n"
             "  try: s.sendto(b'" + tag + " %d' % n, ('" + std::string(kWorldVeth) + "', 9999))\n"
             "  except OSError: pass\n"
             "  time.sleep(0.002)\n"
             "print('sent', n, flush=True)\n"},
            "sender-" + tag + ".txt"},
        dir_);
  };
  auto stopSending = [&](test::ServiceProcess& p) {
    std::FILE* f = std::fopen(stopFile.c_str(), "w");
    if (f) std::fclose(f);
    int status = p.wait(10s);
    std::filesystem::remove(stopFile);
    return status;
  };

  auto during = sender("during");
  ASSERT_TRUE(during->waitOutput("sending")) << during->output();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(start(document(true)), "") << service->output();
  EXPECT_EQ(service->stop(SIGKILL), 128 + SIGKILL);
  service = spawnService();
  ASSERT_EQ(start(document(true)), "") << service->output();
  ASSERT_EQ(stopSending(*during), 0);
  EXPECT_NE(during->output().find("sent"), std::string::npos);
  EXPECT_EQ(sink.output(), "ready\n") << "escaped while the kill switch was meant to be up";

  // The sink does count: once the user disconnects, datagrams arrive.
  ASSERT_FALSE(ipc::Call(Context(), "stop", "", "", "", 0).error);
  auto after = sender("after");
  EXPECT_TRUE(sink.waitOutput("after ")) << sink.output();
  ASSERT_EQ(stopSending(*after), 0);
  EXPECT_EQ(service->stop(SIGTERM), 0);
}

}  // namespace
