// Latency measurement and the automatic choice, against a stand-in service that
// answers each node's measurement as the test says.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "unit/app/controller/controller_env.h"
#include "unit/app/controller/fake_channel.h"

using namespace orv;
using namespace orv::app;
using namespace std::chrono_literals;

namespace {

// The node a measure request is for, from the id its outbound carries.
std::string nodeOf(const ipc::Request& r) { return test::NodeOf(r.outbound); }

std::map<std::string, std::optional<std::int64_t>> latencies(Controller& c) {
  std::map<std::string, std::optional<std::int64_t>> out;
  for (const NodeView& n : c.View().nodes) out[n.id] = n.latency;
  return out;
}

// Holds each request until kMeasureInFlight of them wait together (or the last
// of `total` came), so that many in flight at once is certain rather than a
// matter of timing. A controller that never sends that many fails the count
// after a bounded wait instead of hanging.
class Waves {
 public:
  explicit Waves(int total) : total_(total) {}
  void pass() {
    std::unique_lock lk(mu_);
    ++arrived_;
    const int wave = released_;
    if (++waiting_ == kMeasureInFlight || arrived_ == total_) {
      waiting_ = 0;
      ++released_;
      cv_.notify_all();
      return;
    }
    cv_.wait_for(lk, 5s, [&] { return released_ != wave; });
  }

 private:
  const int total_;
  std::mutex mu_;  // guards the counts below
  std::condition_variable cv_;
  int arrived_ = 0;
  int waiting_ = 0;
  int released_ = 0;
};

TEST(Measure, NineTimeoutsRunInWavesOfFourAndBestFallsBackOnTheFirst) {
  test::ControllerEnv env;
  std::vector<Node> nodes;
  for (int i = 1; i <= 9; ++i) nodes.push_back(test::TestNode("n" + std::to_string(i)));
  env.seedNodes(nodes);
  Waves waves(9);
  test::FakeChannel service(env.pipe(), [&waves](const ipc::Request&) {
    waves.pass();
    return ipc::Response{"", std::nullopt, -1};  // the service's own "probe failed"
  });
  auto c = env.make();

  c->MeasureAll(Context());

  EXPECT_EQ(service.requestCount("measure"), 9);
  EXPECT_EQ(service.maxInFlight(), kMeasureInFlight);
  for (const ipc::Request& r : service.requests()) {
    EXPECT_EQ(r.url, "https://probe.test/generate_204");
    EXPECT_EQ(r.timeoutMs, 5000);
    EXPECT_EQ(r.outbound, test::TestNode(nodeOf(r)).outbound) << "the outbound goes as it was listed";
  }
  for (const auto& [id, latency] : latencies(*c)) EXPECT_EQ(latency, -1) << id;
  EXPECT_FALSE(c->View().measuring);
  EXPECT_EQ(c->best(nodes).id, "n1");
}

TEST(Measure, BestTakesTheLowestValidLatency) {
  test::ControllerEnv env;
  // a: refused by the service, b: 30 ms, c: 0 ms, d: 30 ms.
  std::vector<Node> nodes = {test::TestNode("a"), test::TestNode("b"), test::TestNode("c"), test::TestNode("d")};
  env.seedNodes(nodes);
  const std::map<std::string, std::int64_t> delays = {{"b", 30}, {"c", 0}, {"d", 30}};
  test::FakeChannel service(env.pipe(), [&](const ipc::Request& r) {
    auto it = delays.find(nodeOf(r));
    if (it == delays.end()) return ipc::Response{"engine failed", std::nullopt, 0};
    return ipc::Response{"", std::nullopt, it->second};
  });
  auto c = env.make();
  c->MeasureAll(Context());

  auto got = latencies(*c);
  EXPECT_EQ(got["a"], -1);
  EXPECT_EQ(got["b"], 30);
  EXPECT_EQ(got["c"], 0);
  EXPECT_EQ(c->best(nodes).id, "c") << "0 ms is a valid result and wins";
  EXPECT_EQ(c->best({nodes[1], nodes[3]}).id, "b") << "equal latencies: the first in list order";
  EXPECT_EQ(c->best({nodes[0], test::TestNode("never"), nodes[3]}).id, "d")
      << "failed and unmeasured nodes are no candidates";
  EXPECT_EQ(c->best({nodes[0], test::TestNode("never")}).id, "a");
}

TEST(Measure, ASecondPassDuringOneReturnsAtOnce) {
  test::ControllerEnv env;
  env.seedNodes({test::TestNode("a"), test::TestNode("b")});
  test::Gate release;
  test::FakeChannel service(env.pipe(), [&release](const ipc::Request&) {
    release.Wait();
    return ipc::Response{"", std::nullopt, 12};
  });
  auto c = env.make();

  auto first = std::async(std::launch::async, [&] { c->MeasureAll(Context()); });
  // Opened on every way out (failed ASSERTs too), before the pass is waited for.
  test::OnExit opener([&] { release.Open(); });
  ASSERT_TRUE(test::Eventually([&] { return service.requestCount("measure") == 2; }));
  EXPECT_TRUE(c->View().measuring);

  c->MeasureAll(Context());  // returns while the first pass still waits
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(c->View().measuring);

  release.Open();
  first.get();
  EXPECT_FALSE(c->View().measuring);
  EXPECT_EQ(service.requestCount("measure"), 2) << "one pass only";
  EXPECT_EQ(latencies(*c)["a"], 12);
}

TEST(Measure, MissingServiceRecordsFailures) {
  test::ControllerEnv env;
  env.seedNodes({test::TestNode("a"), test::TestNode("b"), test::TestNode("c")});
  auto c = env.make();
  c->MeasureAll(Context());
  EXPECT_EQ(env.startAttempts, 3) << "every measurement tries to start the service once";
  for (const auto& [id, latency] : latencies(*c)) EXPECT_EQ(latency, -1) << id;
  EXPECT_FALSE(c->View().measuring);
}

}  // namespace
