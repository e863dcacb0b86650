// The node watch and its heal of a dead node, against a stand-in service whose
// per-node measurements the test sets, with a clock the test steps (no sleeps):
// the automatic choice moves to the best other node and sets the dead one
// aside; a node picked by hand is retried with growing pauses; the user's
// operations end a heal at once.
#include <gtest/gtest.h>

#include <map>

#include "unit/app/controller/controller_env.h"
#include "unit/app/controller/fake_channel.h"
#include "unit/app/controller/step_clock.h"

using namespace orv;
using namespace orv::app;
using namespace std::chrono_literals;

namespace {

// Measures each node as the test says (-1: it does not answer; unknown nodes
// neither), starts and stops a tunnel, and records the node of every start.
// Starts can be held, to look at the app in the middle of a reconnect.
class NodeService {
 public:
  explicit NodeService(const std::string& pipe)
      : channel_(pipe, [this](const ipc::Request& r) { return answer(r); }) {}
  ~NodeService() {
    startGate_.Open();
    measureGate_.Open();
  }

  void setDelay(const std::string& node, std::int64_t ms) {
    std::lock_guard lk(mu_);
    delays_[node] = ms;
  }
  void holdStarts() { startGate_.Close(); }
  // The measurements of `node` wait until released.
  void holdMeasures(const std::string& node) {
    std::lock_guard lk(mu_);
    held_ = node;
    measureGate_.Close();
  }
  void releaseMeasures() { measureGate_.Open(); }
  void releaseStarts() { startGate_.Open(); }
  std::vector<std::string> started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  int measures(const std::string& node) {
    int n = 0;
    for (const ipc::Request& r : channel_.requests()) n += r.op == "measure" && test::NodeOf(r.outbound) == node;
    return n;
  }

 private:
  ipc::Response answer(const ipc::Request& r) {
    if (r.op == "measure") {
      std::unique_lock lk(mu_);
      const std::string node = test::NodeOf(r.outbound);
      if (node == held_) {
        lk.unlock();
        measureGate_.Wait();
        lk.lock();
      }
      auto it = delays_.find(node);
      return ipc::Response{"", std::nullopt, it == delays_.end() ? -1 : it->second};
    }
    if (r.op == "start") {
      {
        std::lock_guard lk(mu_);
        started_.push_back(test::NodeOf(r.config));
      }
      startGate_.Wait();
      return test::StatusAnswer(true, 1);
    }
    return r.op == "stop" ? test::StatusAnswer(false, 0) : test::StatusAnswer(true, 1);
  }

  std::mutex mu_;  // guards the members below
  std::map<std::string, std::int64_t> delays_;
  std::vector<std::string> started_;
  std::string held_;  // the node whose measurements wait for measureGate_
  test::Gate startGate_{true};
  test::Gate measureGate_{true};
  test::FakeChannel channel_;  // last: stopped before the rest goes
};

std::map<std::string, std::optional<std::int64_t>> latencies(Controller& c) {
  std::map<std::string, std::optional<std::int64_t>> out;
  for (const NodeView& n : c.View().nodes) out[n.id] = n.latency;
  return out;
}

// A controller connected through the choice `choice`, its watch running on a
// thread with a stepped clock. Measured at first: a 10 ms, b 50 ms, c 30 ms.
class Healing {
 public:
  Healing(const std::string& choice) {
    env.seedNodes({test::TestNode("a"), test::TestNode("b"), test::TestNode("c")});
    // Offline (the account's backend does not answer): the mode's cached document.
    EXPECT_FALSE(env.store()->WriteCacheRaw(
        "config-smart.json", R"({"outbounds":[{"tag":"proxy","protocol":"freedom"}]})"));
    EXPECT_FALSE(env.store()->UpdateSettings([&](Settings& s) { s.node_id = choice; }));
    for (const auto& [id, ms] : std::map<std::string, int>{{"a", 10}, {"b", 50}, {"c", 30}}) {
      service.setDelay(id, ms);
    }
    env.watchClock = clock;
    c = env.make();
    c->Connect(Context());
    watcher = std::thread([this] { c->watch(life); });
  }
  ~Healing() {
    life.Cancel();
    watcher.join();
    service.releaseStarts();
  }

  // a stops answering; the watch's three checks fail: 30 s, then 5 s apart.
  void killA() {
    service.setDelay("a", -1);
    for (auto wait : {30s, 5s, 5s}) {
      ASSERT_EQ(clock->next(), wait);
      clock->step();
    }
  }
  std::string node() {
    View v = c->View();
    return v.node ? v.node->id : "";
  }

  test::ControllerEnv env;
  std::shared_ptr<test::StepClock> clock = std::make_shared<test::StepClock>();
  NodeService service{env.pipe()};
  std::shared_ptr<Controller> c;
  Context life = Context().WithCancel();
  std::thread watcher;
};

TEST(Heal, AutomaticChoiceMovesToTheBestOtherNodeAndSetsTheDeadOneAside) {
  Healing h("auto");
  ASSERT_EQ(h.node(), "a");
  // A node that answers is only watched.
  ASSERT_EQ(h.clock->next(), 30s);
  h.clock->step();
  ASSERT_EQ(h.clock->next(), 30s);
  EXPECT_EQ(h.service.measures("a"), 2) << "the connect's pass and one check";

  h.service.holdStarts();
  h.killA();
  // The others are measured and the app moves to the fastest, c.
  ASSERT_TRUE(test::Eventually([&] { return h.service.started().size() == 2; }));
  View v = h.c->View();
  EXPECT_EQ(v.state, "connecting");
  EXPECT_EQ(v.heal, "节点无响应，正在切换到 节点 c");
  h.service.releaseStarts();

  ASSERT_EQ(h.clock->next(), 30s) << "watching the new node";
  v = h.c->View();
  EXPECT_EQ(v.state, "connected");
  EXPECT_EQ(h.node(), "c");
  EXPECT_EQ(v.heal, "原节点无响应，已切换到 节点 c");
  EXPECT_EQ(h.service.started(), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(test::Eventually([&] { return h.env.tray.has("Orvanta：已连接 · 节点 c"); }));

  // a answers again, fastest of all, but stays aside for a while.
  h.service.setDelay("a", 5);
  h.c->Connect(Context());
  EXPECT_EQ(h.node(), "c");
  EXPECT_EQ(h.c->View().heal, "") << "the user's connect ends the line";
  h.clock->advance(kSetAsideFor);
  h.c->Connect(Context());
  EXPECT_EQ(h.node(), "a");
}

TEST(Heal, TheUsersConnectDuringTheSearchChoosesFromWhatWasMeasured) {
  Healing h("auto");
  h.service.holdMeasures("c");
  h.killA();
  ASSERT_TRUE(test::Eventually([&] { return h.service.measures("c") == 2; })) << "the heal's pass waits on c";
  ASSERT_EQ(h.c->View().heal, "节点无响应，正在寻找其他节点");
  // The user's connect ends the heal; its choice reads the results so far
  // (c 30 ms, b 50 ms), which the cut-off pass must not have turned into failures.
  h.c->Connect(Context());
  EXPECT_EQ(h.node(), "c");
  EXPECT_EQ(h.c->View().heal, "");
  h.service.releaseMeasures();
  ASSERT_EQ(h.clock->next(), 30s);
  EXPECT_EQ(h.service.started(), (std::vector<std::string>{"a", "c"})) << "the heal does not move as well";
  EXPECT_EQ(latencies(*h.c)["c"], 30);
}

TEST(Heal, NoOtherNodeAnsweringKeepsTheTunnelAndRetries) {
  Healing h("auto");
  h.service.setDelay("b", -1);
  h.service.setDelay("c", -1);
  h.killA();
  ASSERT_EQ(h.clock->next(), 5s);
  EXPECT_EQ(h.c->View().heal, "节点无响应，5 秒后重试");
  EXPECT_EQ(h.service.started().size(), 1u) << "no move to a node that does not answer";
  // a is back first: the app reconnects through it.
  h.service.setDelay("a", 10);
  h.clock->step();
  ASSERT_EQ(h.clock->next(), 30s);
  EXPECT_EQ(h.service.started(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(h.c->View().heal, "");
}

TEST(Heal, NodePickedByHandIsRetriedWithGrowingPausesUntilItAnswers) {
  Healing h("a");
  ASSERT_EQ(h.node(), "a");
  h.killA();
  ASSERT_EQ(h.clock->next(), 5s);
  EXPECT_EQ(h.c->View().heal, "节点无响应，5 秒后重试");
  h.clock->advance(3s);
  EXPECT_EQ(h.c->View().heal, "节点无响应，2 秒后重试");
  EXPECT_EQ(h.c->View().state, "connected") << "the tunnel stays while its node is retried";

  for (auto pause : {10s, 20s, 40s, 80s, 120s, 120s}) {
    h.clock->step();
    ASSERT_EQ(h.clock->next(), pause);
  }
  h.service.setDelay("a", 10);
  h.clock->step();
  ASSERT_EQ(h.clock->next(), 30s) << "reconnected, and watched again";
  EXPECT_EQ(h.service.started(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(h.service.measures("b") + h.service.measures("c"), 0) << "a node by hand: no other is tried";
  View v = h.c->View();
  EXPECT_EQ(v.state, "connected");
  EXPECT_EQ(v.heal, "");
}

TEST(Heal, TheUsersOperationEndsItAtOnce) {
  struct Case {
    const char* what;
    const char* choice;
    std::function<void(Healing&)> act;
    const char* state;
    std::vector<std::string> started;
  } cases[] = {
      {"disconnect while retrying", "a", [](Healing& h) { h.c->Disconnect(Context()); }, "idle", {"a"}},
      {"another node while retrying", "a",
       [](Healing& h) {
         ASSERT_FALSE(h.c->SetNode(Context(), "b"));
         ASSERT_TRUE(test::Eventually([&] { return h.service.started().size() == 2; }));
       },
       "connected", {"a", "b"}},
      // The move's start is held; the disconnect does not wait for it.
      {"disconnect during the move", "auto",
       [](Healing& h) {
         h.service.holdStarts();
         h.clock->step();  // the pause before the retry that finds c answering
         ASSERT_TRUE(test::Eventually([&] { return h.service.started().size() == 2; }));
         h.c->Disconnect(Context());
       },
       "idle", {"a", "c"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Healing h(k.choice);
    const bool automatic = std::string(k.choice) == "auto";
    if (automatic) {  // nothing to move to at first; then c answers
      h.service.setDelay("b", -1);
      h.service.setDelay("c", -1);
    }
    h.killA();
    ASSERT_EQ(h.clock->next(), 5s);
    if (automatic) h.service.setDelay("c", 30);
    k.act(h);
    // The heal's wait ended at once: the watch is back at its interval.
    ASSERT_EQ(h.clock->next(), 30s);
    ASSERT_TRUE(test::Eventually([&] { return h.c->View().state == k.state; }));
    View v = h.c->View();
    EXPECT_EQ(v.heal, "");
    EXPECT_EQ(h.service.started(), k.started);
    EXPECT_FALSE(h.env.tray.has("Orvanta：连接失败"));
  }
}

}  // namespace
