// The control channel against a real `service debug` process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "integration/service/service_process.h"
#include "ipc/client.h"
#include "platform/pipe.h"
#include "unit/ipc/as_nobody.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

const std::string kIdle = R"({"status":{"running":false,"version":"0.1.4"}})" "\n";
const std::string kMalformed = R"({"error":"请求格式错误"})" "\n";

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<test::ServiceProcess>(dir_, std::vector<std::string>{"debug"});
    ASSERT_TRUE(service_->waitListening()) << service_->output();
    ::setenv("ORVANTA_PIPE", dir_.socket().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORVANTA_PIPE");
    EXPECT_EQ(service_->stop(SIGINT), 0) << service_->output();
  }
  std::string exchange(const std::string& bytes) { return test::rawExchange(dir_.socket(), bytes); }

  test::ServiceDir dir_;
  std::unique_ptr<test::ServiceProcess> service_;
};

TEST_F(ProtocolTest, OneLineInOneLineOut) {
  struct Case { std::string request; std::string answer; } cases[] = {
      {"{\"op\":\"status\"}\n", kIdle},
      {"{\"op\":\"stop\"}\n", kIdle},
      {"{\"op\":\"status\",\"extra\":{\"a\":[1]}}  \n", kIdle},
      // Bytes after the line feed are not a second request.
      {"{\"op\":\"status\"}\n{\"op\":\"bogus\"}\n", kIdle},
      {"\n", kMalformed},
      {"hello\n", kMalformed},
      {"null\n", kMalformed},
      {"{\"op\":5}\n", kMalformed},
      {"{\"op\":\"measure\",\"timeoutMs\":2147483648}\n", kMalformed},
      {"{\"op\":\"measure\",\"timeoutMs\":1.5}\n", kMalformed},
      {"{\"op\":\"\"}\n", R"({"error":"未知操作 \"\""})" "\n"},
      {"{\"op\":\"START\"}\n", R"({"error":"未知操作 \"START\""})" "\n"},
      {"{\"op\":\"状态\\n\"}\n", R"({"error":"未知操作 \"状态\\n\""})" "\n"},
      {"{\"op\":\"measure\",\"outbound\":\"[1]\",\"url\":\"http://127.0.0.1:9/\"}\n", R"({"delay":-1})" "\n"},
      {"{\"op\":\"measure\",\"outbound\":\"{} {}\",\"url\":\"http://127.0.0.1:9/\"}\n", R"({"delay":-1})" "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
}

TEST_F(ProtocolTest, RefusedStartAnswersErrorAndStatus) {
  // A line far longer than one read of the client or the server.
  std::string config = R"({"inbounds":[],"pad":")" + std::string(300000, 'x') + "\"}";
  auto r = ipc::Call(Context(), "start", config, "", "", 0);
  EXPECT_EQ(r.error.message(), R"(配置含不允许的字段 "pad")");
  ASSERT_TRUE(r.response && r.response->status);
  EXPECT_FALSE(r.response->status->running);
  EXPECT_EQ(r.response->status->error, r.error.message());

  // The failure stays in every later status, stop included.
  auto stopped = ipc::Call(Context(), "stop", "", "", "", 0);
  ASSERT_FALSE(stopped.error) << stopped.error.message();
  EXPECT_EQ(stopped.response->status->error, R"(配置含不允许的字段 "pad")");
  EXPECT_NE(service_->output().find(R"(拒绝配置：配置含不允许的字段 "pad")"), std::string::npos);
}

TEST_F(ProtocolTest, OverlongAndUnfinishedLinesDoNotHurtTheService) {
  // Past the 4 MiB cap without a line feed: answered as malformed.
  std::string huge(5 << 20, ' ');
  EXPECT_EQ(exchange(huge), kMalformed);

  // A client that leaves mid-line gets nothing; many at once change nothing.
  std::vector<std::future<void>> leavers;
  for (int i = 0; i < 50; ++i) {
    leavers.push_back(std::async(std::launch::async, [&] {
      auto c = platform::DialPipe(dir_.socket());
      if (c) (void)(*c)->Write("{\"op\":\"sta");
    }));
  }
  for (auto& f : leavers) f.get();
  EXPECT_EQ(exchange("{\"op\":\"status\"}\n"), kIdle);
}

TEST_F(ProtocolTest, ManyClientsAtOnce) {
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 300; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return exchange("{\"op\":\"status\"}\n"); }));
  }
  for (auto& f : calls) EXPECT_EQ(f.get(), kIdle);
}

TEST_F(ProtocolTest, PeersOutsideTheGroupGetNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  ASSERT_EQ(::chmod(dir_.socket().c_str(), 0666), 0);  // only the peer check stands in the way
  for (const char* op : {"status", "report"}) {
    EXPECT_EQ(test::connectAsNobody(dir_.socket(), {}, std::string("{\"op\":\"") + op + "\"}\n"), 3) << op;
  }
  EXPECT_EQ(exchange("{\"op\":\"status\"}\n"), kIdle);
}

// The report only reads: the service's versions, the tunnel, the host's network
// as far as it can see it, and its own log, which holds its start-up line.
TEST_F(ProtocolTest, ReportIsTextAndChangesNothing) {
  auto r = ipc::Call(Context(), "report", "", "", "", 0);
  ASSERT_FALSE(r.error) << r.error.message();
  const std::string& text = r.response->report;
  for (const char* part : {"== 服务 ==\n版本 0.1.4（", "隧道：未运行", "上次启动失败：（无）", "网卡 Orvanta：不存在",
                           "路由表 20306：", "策略规则：", "防火墙（inet orvanta）：", "控制台模式，版本 0.1.4"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_FALSE(r.response->status.has_value());
  EXPECT_EQ(exchange("{\"op\":\"status\"}\n"), kIdle);
}

TEST(ServiceEntry, CommandWords) {
  test::ServiceDir dir;
  struct Case { std::vector<std::string> args; int status; std::string printed; } cases[] = {
      {{"Install"}, 1, "未知命令 \"Install\"（install | uninstall | debug）"},
      {{"run", "debug"}, 1, "未知命令 \"run\"（install | uninstall | debug）"},
      {{""}, 1, "未知命令 \"\"（install | uninstall | debug）"},
  };
  for (const auto& c : cases) {
    test::ServiceProcess p(dir, c.args);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_NE(p.output().find(c.printed), std::string::npos) << p.output();
  }
}

TEST(ServiceEntry, DebugWhileAnotherServesFails) {
  test::ServiceDir dir;
  test::ServiceProcess first(dir, {"debug"});
  ASSERT_TRUE(first.waitListening()) << first.output();
  EXPECT_TRUE(first.waitOutput("控制台模式，版本 0.1.4（")) << first.output();
  test::ServiceProcess second(dir, {"debug"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.output().find("建管道失败："), std::string::npos) << second.output();
  EXPECT_EQ(test::rawExchange(dir.socket(), "{\"op\":\"status\"}\n"), kIdle) << "first one unharmed";
  EXPECT_EQ(first.stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
}

TEST(ServiceEntry, NoArgumentOutsideTheServiceManager) {
  test::ServiceDir dir;
  test::ServiceProcess p(dir, {});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), "") << "service mode writes to the log file only";
  EXPECT_NE(test::readFile(dir.logFile()).find("服务退出：service Orvanta not started by the service manager"),
            std::string::npos);
}

TEST(ServiceEntry, LogFileIsEmptiedAboveOneMebibyte) {
  struct Case { std::size_t size; bool emptied; } cases[] = {{1048576, false}, {1048577, true}};
  for (const auto& c : cases) {
    test::ServiceDir dir;
    std::filesystem::create_directories(dir.path() / "logs");
    { std::ofstream(dir.logFile()) << std::string(c.size, 'o'); }
    test::ServiceProcess p(dir, {});
    EXPECT_EQ(p.wait(), 0);
    std::string log = test::readFile(dir.logFile());
    EXPECT_EQ(log.size() < c.size, c.emptied) << c.size;
    EXPECT_NE(log.find("服务退出："), std::string::npos);
  }
}

}  // namespace
