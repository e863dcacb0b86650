// A running tunnel heals after a resume: the sleep clock (the engine's
// injectable one) jumps, and the tunnel ends its node connections, keeps the
// others and its kill switch, and tells its observer. Inside a network
// namespace of the test's own, with a v2ray node on its loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/engine.h"
#include "support/shell.h"
#include "unit/engine/peers.h"
#include "unit/engine/tun_datapath_env.h"

namespace orv::engine {
namespace {

using orv::testing::LoopbackServer;
using orv::testing::V2rayVless;
using namespace std::chrono_literals;

constexpr char kUuid[] = "5b0f7a0e-9c1d-4e3a-8f26-1d2c3b4a5e6f";

// Sends `text` and reads as many bytes back; what came.
std::string echoed(int fd, const std::string& text) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "(send failed)";
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(EngineHeal, AResumeEndsTheNodeConnectionsAndKeepsTheRestAndTheBlock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a TUN adapter (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    LoopbackServer echo(orv::testing::EchoHandler());
    LoopbackServer directEcho(orv::testing::EchoHandler());
    V2rayVless node(kUuid, false);
    if (!node.running()) return "";  // v2ray missing: nothing to check against
    std::atomic<std::int64_t> slept{0};
    SetSleepClock([&] { return std::chrono::nanoseconds(slept.load()); });
    std::mutex mu;
    std::condition_variable healed;
    std::vector<HealReport> reports;  // guarded by mu
    SetHealObserver([&](const HealReport& r) {
      std::lock_guard lock(mu);
      reports.push_back(r);
      healed.notify_all();
    });
    std::string doc = R"({"log":{"loglevel":"none"},
      "inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" +
                      std::string(tunenv::kAdapter) + R"(","gateway":["172.19.0.1/30"],
        "autoSystemRoutingTable":["192.0.2.0/24"],"autoSystemWfpBlockLeak":true}}],
      "outbounds":[{"tag":"node","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                      std::to_string(node.port()) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]}},
        {"tag":"direct","protocol":"freedom"}],
      "routing":{"rules":[{"type":"field","port":")" + std::to_string(directEcho.port()) +
                      R"(","outboundTag":"direct"}]}})";
    auto cfg = LoadConfig(doc);
    if (!cfg) return "load: " + cfg.error().message();
    auto inst = Instance::Create(*cfg);
    if (!inst) return "create: " + inst.error().message();
    if (Error e = (*inst)->Start()) return "start: " + e.message();
    auto viaNode = (*inst)->Dial(Context::Background().WithTimeout(5s), "tcp:127.0.0.1:" + std::to_string(echo.port()));
    auto direct =
        (*inst)->Dial(Context::Background().WithTimeout(5s), "tcp:127.0.0.1:" + std::to_string(directEcho.port()));
    if (!viaNode || !direct) return "dial failed";
    if (echoed(viaNode->fd(), "before") != "before" || echoed(direct->fd(), "before") != "before") {
      return "no echo before the resume";
    }
    const std::string block = orv::test::ShellOutput("nft list ruleset");

    slept += std::chrono::nanoseconds(3600s).count();  // an hour asleep
    {
      std::unique_lock lock(mu);
      if (!healed.wait_for(lock, 15s, [&] { return !reports.empty(); })) return "no heal after the resume";
      if (!reports[0].resumed) return "the heal does not say it followed a resume";
      if (reports[0].closed != 1) return "ended " + std::to_string(reports[0].closed) + " node connections, not 1";
    }
    // The node connection is gone at once (a reset or an end, not a wait
    // for a timeout); the direct one still carries bytes.
    char c;
    ssize_t n = ::read(viaNode->fd(), &c, 1);
    if (n != 0 && !(n < 0 && errno == ECONNRESET)) return "the node connection still open after the heal";
    if (echoed(direct->fd(), "after") != "after") return "the direct connection did not survive the heal";
    // A new connection through the node works, and the block never moved.
    auto again = (*inst)->Dial(Context::Background().WithTimeout(5s), "tcp:127.0.0.1:" + std::to_string(echo.port()));
    if (!again || echoed(again->fd(), "again") != "again") return "no new node connection after the heal";
    if (orv::test::ShellOutput("nft list ruleset") != block) return "the kill switch changed during the heal";
    (*inst)->Close();
    SetHealObserver({});
    SetSleepClock({});
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orv::engine
