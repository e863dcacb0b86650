// The controller against a stand-in service on a real socket: starting the
// service and retrying, the poll's reading of status answers (service banner,
// resumed and dropped tunnels, rates), disconnects, and the choices that must
// not connect.
#include <gtest/gtest.h>

#include <future>

#include "base/logger.h"
#include "unit/app/controller/controller_env.h"
#include "unit/app/controller/fake_channel.h"
#include "unit/install/log_capture.h"

using namespace orv;
using namespace orv::app;
using namespace std::chrono_literals;

namespace {

using test::StatusAnswer;

// A stand-in whose status answer the test sets; "stop" ends the tunnel and
// answers `stopAnswer`, once the test lets it (at once unless held).
class ScriptedService {
 public:
  explicit ScriptedService(const std::string& pipe)
      : channel_(pipe, [this](const ipc::Request& r) { return answer(r); }) {}
  // A held stop must not keep the channel from closing.
  ~ScriptedService() { stopGate_.Open(); }

  void setStatus(ipc::Response r) {
    std::lock_guard lk(mu_);
    status_ = std::move(r);
  }
  void setStop(ipc::Response answer) {
    std::lock_guard lk(mu_);
    stopAnswer_ = std::move(answer);
  }
  // The tunnel ends at once, but the stop's answer waits for releaseStop.
  void holdStop() { stopGate_.Close(); }
  void releaseStop() { stopGate_.Open(); }
  test::FakeChannel& channel() { return channel_; }

 private:
  ipc::Response answer(const ipc::Request& r) {
    std::unique_lock lk(mu_);
    if (r.op != "stop") return status_;
    status_ = StatusAnswer(false, 0, 0, 0);
    ipc::Response reply = stopAnswer_;
    lk.unlock();
    stopGate_.Wait();
    return reply;
  }

  std::mutex mu_;  // guards the members below
  ipc::Response status_ = StatusAnswer(false, 0, 0, 0);
  ipc::Response stopAnswer_ = StatusAnswer(false, 0, 0, 0);
  test::Gate stopGate_{true};
  test::FakeChannel channel_;  // last: stopped before the script goes
};

TEST(CallService, NotInstalledFailsAfterOneStartAttemptWithoutRetrying) {
  test::ControllerEnv env;
  auto c = env.make();
  test::LogCapture log;
  auto begin = Clock::now();
  ipc::CallResult r = c->callService(Context(), "status", "", "", "", 0);
  EXPECT_TRUE(r.error.Is(ipc::ErrNotRunning)) << r.error.message();
  EXPECT_EQ(env.startAttempts, 1);
  EXPECT_LT(Clock::now() - begin, 2s) << "no retries after a failed start";
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), "启动服务失败：unit orvanta.service does not exist"),
            log.lines().end());
}

TEST(CallService, StartsTheServiceAndWaitsForItsChannel) {
  test::ControllerEnv env;
  std::unique_ptr<test::FakeChannel> late;
  std::thread opener;
  auto c = env.make([&] {
    // The service comes up a while after the start request returns.
    opener = std::thread([&] {
      std::this_thread::sleep_for(700ms);
      late = std::make_unique<test::FakeChannel>(env.pipe(), [](const ipc::Request&) {
        return StatusAnswer(false, 0, 0, 0);
      });
    });
    return Error();
  });
  ipc::CallResult r = c->callService(Context(), "status", "", "", "", 0);
  opener.join();
  EXPECT_FALSE(r.error) << r.error.message();
  ASSERT_TRUE(r.response && r.response->status);
  EXPECT_EQ(env.startAttempts, 1);

  // Once it runs, nothing starts it again.
  EXPECT_FALSE(c->callService(Context(), "status", "", "", "", 0).error);
  EXPECT_EQ(env.startAttempts, 1);
}

TEST(CallService, RetriesEndWithNotRunningOrWithTheContext) {
  test::ControllerEnv env;
  Context cancelled = Context().WithCancel();
  // "Started", but nothing ever listens; the caller gives up during the start.
  auto c = env.make([cancelled] {
    cancelled.Cancel();
    return Error();
  });

  // Well inside the five seconds of retries, the context ends them.
  struct Case {
    const char* what;
    Context ctx;
    const Error& want;
  } cases[] = {
      {"cancelled", cancelled, ErrCanceled},
      {"deadline", Context().WithTimeout(300ms), ErrDeadlineExceeded},
  };
  for (const Case& k : cases) {
    auto begin = Clock::now();
    ipc::CallResult r = c->callService(k.ctx, "stop", "", "", "", 0);
    EXPECT_TRUE(r.error.Is(k.want)) << k.what << ": " << r.error.message();
    EXPECT_LT(Clock::now() - begin, 2500ms) << k.what;
  }

  auto begin = Clock::now();
  ipc::CallResult gaveUp = c->callService(Context(), "stop", "", "", "", 0);
  EXPECT_TRUE(gaveUp.error.Is(ipc::ErrNotRunning)) << gaveUp.error.message();
  EXPECT_GE(Clock::now() - begin, 4500ms) << "twenty tries, a quarter second apart";
  EXPECT_EQ(env.startAttempts, 3);
}

TEST(Poll, ServiceBannerFollowsEachStatusOutcome) {
  test::ControllerEnv env;
  auto c = env.make();
  c->poll(Context());
  EXPECT_EQ(c->View().service, "missing");
  EXPECT_EQ(env.startAttempts, 0) << "polling never starts the service";

  ScriptedService service(env.pipe());
  struct Case {
    ipc::Response answer;
    const char* want;
  };
  for (const Case& k : std::vector<Case>{{ipc::Response{"engine exploded", std::nullopt, 0}, "error"},
                                         {ipc::Response{}, "error"},  // success without a status record
                                         {StatusAnswer(false, 0, 0, 0), "ok"}}) {
    service.setStatus(k.answer);
    c->poll(Context());
    View v = c->View();
    EXPECT_EQ(v.service, k.want);
    EXPECT_EQ(v.state, "idle");
  }
}

TEST(Poll, ResumesDropsAndCountsTheTunnel) {
  test::ControllerEnv env;
  ScriptedService service(env.pipe());
  auto c = env.make();

  // A tunnel already running: connected, without a node while session.json is missing.
  service.setStatus(StatusAnswer(true, 1234, 1000, 2000));
  c->poll(Context());
  View v = c->View();
  EXPECT_EQ(v.state, "connected");
  EXPECT_EQ(v.since, 1234);
  EXPECT_FALSE(v.node);
  EXPECT_EQ(v.total, 3000);
  EXPECT_EQ(v.up_rate, 0) << "one reading gives no rate";
  EXPECT_TRUE(test::Eventually([&] { return env.tray.has("Orvanta：已连接"); }));

  // Rates from successive counters. The rate is over the time between the
  // readings: at least 100 ms, so 500 bytes make at most 5000 B/s.
  std::this_thread::sleep_for(100ms);
  service.setStatus(StatusAnswer(true, 1234, 1500, 4000));
  c->poll(Context());
  v = c->View();
  EXPECT_GT(v.up_rate, 0);
  EXPECT_LE(v.up_rate, 5000);
  EXPECT_GT(v.down_rate, v.up_rate);
  const std::int64_t up = v.up_rate, down = v.down_rate;

  // Counters going backwards (a new engine): the rates stay for this tick.
  service.setStatus(StatusAnswer(true, 1234, 10, 20));
  c->poll(Context());
  v = c->View();
  EXPECT_EQ(v.up_rate, up);
  EXPECT_EQ(v.down_rate, down);
  EXPECT_EQ(v.total, 30);
  // The next tick computes them from the new counters.
  std::this_thread::sleep_for(100ms);
  service.setStatus(StatusAnswer(true, 1234, 60, 20));
  c->poll(Context());
  v = c->View();
  EXPECT_GT(v.up_rate, 0);
  EXPECT_LE(v.up_rate, 500);
  EXPECT_EQ(v.down_rate, 0);

  // Stopped by someone else: a drop, with the status's reason.
  service.setStatus(StatusAnswer(false, 0, 0, 0, "TUN gone"));
  c->poll(Context());
  v = c->View();
  EXPECT_EQ(v.state, "failed");
  EXPECT_EQ(v.message, "连接已中断：TUN gone");
  EXPECT_EQ(v.up_rate + v.down_rate + v.total, 0);

  // Running again: resumed through the node of session.json; the message stays.
  const Node hk = test::TestNode("hk");
  ASSERT_FALSE(env.store()->WriteCacheRaw(kSessionCache, EncodeSession(hk)));
  service.setStatus(StatusAnswer(true, 5678, 0, 0));
  c->poll(Context());
  v = c->View();
  EXPECT_EQ(v.state, "connected");
  EXPECT_EQ(v.since, 5678);
  ASSERT_TRUE(v.node);
  EXPECT_EQ(v.node->id, "hk");
  EXPECT_EQ(v.message, "连接已中断：TUN gone");
  EXPECT_TRUE(test::Eventually([&] { return env.tray.has("Orvanta：已连接 · 节点 hk"); }));

  service.setStatus(StatusAnswer(false, 0, 0, 0));
  c->poll(Context());
  EXPECT_EQ(c->View().message, "连接已中断");
}

TEST(Disconnect, InProgressIsNeverADropAndToggleWaits) {
  test::ControllerEnv env;
  // The controller first: the service goes before it, releasing a held stop, so
  // the controller's disconnect task never waits on a service that is gone.
  auto c = env.make();
  ScriptedService service(env.pipe());
  service.setStatus(StatusAnswer(true, 1, 0, 0));
  service.setStop(StatusAnswer(false, 0, 0, 0));
  service.holdStop();
  c->poll(Context());
  ASSERT_EQ(c->View().state, "connected");

  c->Toggle(Context());  // connected: starts a disconnect
  ASSERT_TRUE(test::Eventually([&] { return service.channel().requestCount("stop") == 1; }));
  // The engine is gone before the stop's answer: not a drop.
  c->poll(Context());
  EXPECT_EQ(c->View().state, "disconnecting");
  c->Toggle(Context());  // nothing while disconnecting
  service.releaseStop();
  ASSERT_TRUE(test::Eventually([&] { return c->View().state == "idle"; }));
  EXPECT_EQ(service.channel().requestCount("stop"), 1);
  EXPECT_EQ(service.channel().requestCount("start"), 0);
  EXPECT_FALSE(env.tray.has("Orvanta：连接失败"));
}

TEST(Disconnect, OutcomeOfTheStop) {
  test::ControllerEnv env;
  struct Case {
    bool service;
    ipc::Response stopAnswer;
    const char* state;
    const char* message;
  };
  for (const Case& k : std::vector<Case>{
           {false, {}, "idle", ""},  // no service: no tunnel
           {true, ipc::Response{"engine close failed", std::nullopt, 0}, "failed", "断开失败：engine close failed"},
           {true, StatusAnswer(false, 0, 0, 0), "idle", ""},
       }) {
    std::optional<ScriptedService> service;
    if (k.service) {
      service.emplace(env.pipe());
      service->setStop(k.stopAnswer);
    }
    auto c = env.make();
    c->Disconnect(Context());
    View v = c->View();
    EXPECT_EQ(v.state, k.state);
    EXPECT_EQ(v.message, k.message);
  }
}

TEST(Choices, SetModeRefusesUnknownModesAndNothingConnectsWhileIdle) {
  test::ControllerEnv env;
  ScriptedService service(env.pipe());
  auto c = env.make();

  for (const char* bad : {"Smart", "", "GLOBAL", "smart "}) {
    Error err = c->SetMode(Context(), bad);
    EXPECT_EQ(err.message(), std::string("未知模式 \"") + bad + "\"");
    EXPECT_EQ(env.store()->Settings().mode, "smart");
  }
  EXPECT_FALSE(c->SetMode(Context(), "global"));
  EXPECT_EQ(env.store()->Settings().mode, "global");
  EXPECT_FALSE(c->SetNode(Context(), "jp1"));
  EXPECT_EQ(env.store()->Settings().node_id, "jp1");

  EXPECT_EQ(c->View().state, "idle");
  c.reset();  // waits for every task the controller started: a connect would be done by now
  EXPECT_TRUE(service.channel().requests().empty()) << "no connect from idle";
  EXPECT_TRUE(env.tray.entries().empty());
}

TEST(ViewNode, ShownForTheConnectedOrTheChosenListedNode) {
  test::ControllerEnv env;
  env.seedNodes({test::TestNode("a"), test::TestNode("b")});
  auto c = env.make();
  struct Case {
    const char* choice;
    std::optional<std::string> node;
  };
  for (const Case& k : std::vector<Case>{{"auto", std::nullopt}, {"b", "b"}, {"gone", std::nullopt}}) {
    ASSERT_FALSE(env.store()->UpdateSettings([&](Settings& s) { s.node_id = k.choice; }));
    View v = c->View();
    EXPECT_EQ(v.node_auto, std::string(k.choice) == "auto");
    EXPECT_EQ(v.node ? std::optional(v.node->id) : std::nullopt, k.node) << k.choice;
    ASSERT_EQ(v.nodes.size(), 2u);
  }

  // Connected: the tunnel's node, even when the list does not hold it.
  ASSERT_FALSE(env.store()->WriteCacheRaw(kSessionCache, EncodeSession(test::TestNode("s"))));
  ScriptedService service(env.pipe());
  service.setStatus(StatusAnswer(true, 1, 0, 0));
  c->poll(Context());
  ASSERT_TRUE(c->View().node);
  EXPECT_EQ(c->View().node->id, "s");
}

}  // namespace
