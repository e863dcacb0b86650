// The app's problem report against a controller with no service (the missing
// case) and with a stand-in service (a failed connect, the service's part, the
// latency probe): what it holds, and that the node's address and the account's
// values never reach the file.
#include "app/report/report.h"
#include "app/store/app_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "unit/app/controller/controller_env.h"
#include "unit/app/controller/fake_channel.h"

using namespace orv;

namespace {

// The host goes into the node's address and server name, into app.log and into the service's log,
// so expectPrivateGone catches a leak through each of those ways.
const char kNodeHost[] = "node1.vendor-nodes.net";
const char kNodeUuid[] = "6a1c1f4e-3f0b-4a36-9d1e-2b7c0f9a8e11";

app::Node privateNode() {
  return app::Node{"1", "香港 01", "HK", false,
                   std::string(R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":")") + kNodeHost +
                       R"(","port":443,"users":[{"id":")" + kNodeUuid + R"("}]}]},)"
                       R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":")" + kNodeHost + R"("}}})"};
}

// The fixture plants private values in the selected node and in app.log. Each test then makes a
// report from the same store and checks both what is there and what must be gone.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.seedNodes({privateNode()});
    // The id matches the "1" that privateNode carries, which makes it the current node. A false
    // Error means success.
    ASSERT_FALSE(env_.store()->UpdateSettings([](app::Settings& s) { s.node_id = "1"; }));
    // The unnamed stream closes at the end of this statement, so both lines are on disk before a
    // test makes its report.
    std::ofstream(env_.store()->dir() + "/" + app::kAppLogFile)
        << "2026/12/18 10:00:00 连接 " << kNodeHost << " 失败：dial 203.0.114.7:443 超时\n"
        << "2026/12/18 10:00:01 邮箱 someone@example.cn\n";
  }
  std::string make(app::Controller& ctl) { return app::MakeReport(Context(), ctl, *env_.store()); }
  void expectPrivateGone(const std::string& text) {
    // The host and the id come from the node, the IP and the mail address only from log text, so
    // both sources are covered.
    for (const char* value : {kNodeHost, kNodeUuid, "203.0.114.7", "someone@example.cn"}) {
      EXPECT_EQ(text.find(value), std::string::npos) << value << "\n" << text;
    }
  }

  test::ControllerEnv env_;
};

void expectHas(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* part : parts) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// No FakeChannel is created here, so nothing answers on the pipe. The report must still come out
// whole, with a sentence in place of the latency and of the service's part.
TEST_F(ReportTest, ServiceMissing) {
  auto ctl = env_.make();
  std::string text = make(*ctl);
  expectHas(text, {"Orvanta 问题报告\n", "== 版本 ==\n应用 0.1.4（5）\n系统 ", "状态 idle（未连接）", "模式 smart",
                   "节点 香港 01\n", "失败信息 （无）", "== 当前节点测速 ==\n香港 01：无法测速（后台服务未运行）",
                   "== 服务端 ==\n后台服务未运行：无法取得服务日志和网络状态",
                   "== app.log（最后 128 KiB）==\n2026/12/18 10:00:00 连接 <node-1> 失败：dial <ip-1>:443 超时",
                   "邮箱 <email-1>"});
  expectPrivateGone(text);
  EXPECT_EQ(env_.startAttempts, 0) << "a report never starts the service";
}

TEST_F(ReportTest, FailedWithTheServicesPart) {
  // This log names the same host and IP as app.log, so the placeholders must carry the same
  // numbers in both parts: <node-1> and <ip-1>, not a second pair.
  std::string serviceLog = std::string("== 服务 ==\n版本 0.1.4（Orvanta Core 0.1.0）\n上次启动失败：配置不被接受\n") +
                           "== service.log ==\n2026/12/18 10:00:02 节点 " + kNodeHost + " 203.0.114.7\n";
  serviceLog += std::string(400 * 1024, 'x') + "\nTAIL\n";  // past the cap the app keeps
  // The handler reads serviceLog by reference, so the string is declared before the channel and
  // outlives it. Operations other than these two get a default response.
  test::FakeChannel service(env_.pipe(), [&](const ipc::Request& req) {
    ipc::Response r;
    if (req.op == "measure") r.delay = 87;
    if (req.op == "report") r.report = serviceLog;
    return r;
  });
  auto ctl = env_.make();
  // The state is set directly, without a connection attempt, so the count of start requests below
  // can stay at zero.
  ctl->setState(app::kStateFailed, "连接失败：配置不被接受");
  std::string text = make(*ctl);
  expectHas(text, {"状态 failed（连接失败）", "失败信息 连接失败：配置不被接受", "香港 01：87 ms",
                   "== 服务端 ==\n== 服务 ==\n版本 0.1.4（Orvanta Core 0.1.0）\n上次启动失败：配置不被接受",
                   // One placeholder for the node in both parts.
                   "节点 <node-1> <ip-1>", "连接 <node-1> 失败：dial <ip-1>:443", "（以下超出长度上限，已截去）"});
  EXPECT_EQ(text.find("TAIL"), std::string::npos);
  expectPrivateGone(text);
  EXPECT_EQ(service.requestCount("report"), 1);
  EXPECT_EQ(service.requestCount("measure"), 1);
  EXPECT_EQ(service.requestCount("start") + service.requestCount("stop"), 0) << "a report changes nothing";
}

TEST(SaveReport, NeverOverwrites) {
  test::TempDir dir;
  // Both saves go to one folder back to back, so the names must differ even when hardly any time
  // passes between them.
  auto a = app::SaveReport("one", dir.path().string());
  auto b = app::SaveReport("two", dir.path().string());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::filesystem::path(*a).filename().string().rfind(app::kReportFilePrefix, 0), 0u);
  EXPECT_EQ(std::filesystem::path(*a).extension(), ".txt");
  // A folder that does not exist gives an empty result.
  EXPECT_FALSE(app::SaveReport("x", (dir.path() / "missing").string()));
}

}  // namespace
