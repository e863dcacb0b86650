// A member of the channel's group who means harm: clients that hold connections
// with unfinished lines, clients that push more than the service will hold, and
// a start that takes long. Against the real `service debug` process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "integration/service/service_process.h"
#include "ipc/client.h"
#include "unit/engine/dat_writer.h"
#include "unit/ipc/raw_socket.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

const std::string kMalformed = R"({"error":"请求格式错误"})" "\n";

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORVANTA_PIPE", dir_.socket().c_str(), 1);
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    ::unsetenv("ORVANTA_PIPE");
  }
  void startService() {
    service_ = std::make_unique<test::ServiceProcess>(dir_, std::vector<std::string>{"debug"});
    ASSERT_TRUE(service_->waitListening()) << service_->output();
  }
  // A status call that must be answered well inside its own 10 s limit.
  void expectPromptStatus(const char* when) {
    auto r = ipc::Call(Context().WithTimeout(5s), "status", "", "", "", 0);
    ASSERT_FALSE(r.error) << when << ": " << r.error.message();
    ASSERT_TRUE(r.response && r.response->status) << when;
  }

  test::ServiceDir dir_;
  std::unique_ptr<test::ServiceProcess> service_;
  std::vector<int> held_;
};

// Each connection sends half a request and waits; together they are more than
// the service holds at once. A real request still gets its answer.
TEST_F(HostileClients, IdleConnectionsDoNotLockOthersOut) {
  startService();
  for (int i = 0; i < 600; ++i) {
    int fd = test::connectUnix(dir_.socket());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(::send(fd, "{\"op\":\"sta", 10, MSG_NOSIGNAL), 10);
    held_.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) expectPromptStatus("beside 600 idle connections");
}

// Many clients push long unfinished lines at the same time, more than the
// service holds for all of them together: the greedy are refused or dropped,
// never all held, and the service keeps answering.
TEST_F(HostileClients, UnfinishedLinesTogetherStayBounded) {
  startService();
  constexpr int kClients = 24;
  const std::string chunk(3 << 20, 'x');  // under one line's limit, far over a share of the total
  std::latch written(kClients);
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      int fd = test::connectUnix(dir_.socket());
      if (fd < 0) {
        written.count_down();
        return;
      }
      test::sendAll(fd, chunk);   // stops early when refused
      written.arrive_and_wait();  // all lines are in flight together
      ::shutdown(fd, SHUT_WR);    // an unfinished line that ends: closed unanswered
      answers[i] = test::readUntilClosed(fd, 20000);
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  int refused = 0;
  for (const auto& a : answers) {
    EXPECT_TRUE(a.empty() || a == kMalformed) << a;
    refused += a == kMalformed;
  }
  EXPECT_GT(refused, 0) << "72 MiB of unfinished lines were all held";
  expectPromptStatus("after the greedy clients");
}

// A start whose named list takes long to build: status is answered meanwhile,
// and stopping the service ends the start instead of waiting for it.
TEST_F(HostileClients, StopEndsAStartInProgress) {
  // Thousands of patterns that are slow to compile: a start of minutes.
  test::DatSite slow{"SLOW", {}};
  for (int i = 0; i < 5000; ++i) slow.domains.push_back({1, "[a-z]{1," + std::to_string(900 + i % 100) + "}", {}});
  test::WriteFile(dir_.path() / "geosite.dat", test::GeoSiteDat({slow}));
  startService();
  const std::string config =
      R"({"inbounds":[{"protocol":"tun","settings":{}}],"outbounds":[{"protocol":"freedom","tag":"direct"}],)"
      R"("routing":{"rules":[{"type":"field","domain":["geosite:slow"],"outboundTag":"direct"}]}})";
  ipc::CallResult started;
  std::thread starter([&] { started = ipc::Call(Context(), "start", config, "", "", 0); });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{starter};

  // The engine opens its log as it begins building, before the lists.
  const auto engineLog = dir_.path() / "logs" / "engine.log";
  auto until = Clock::now() + 20s;
  while (!std::filesystem::exists(engineLog) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(engineLog)) << service_->output();

  expectPromptStatus("while a start builds its lists");
  EXPECT_EQ(service_->stop(SIGTERM), 0) << "the service waited for the start\n" << service_->output();
  starter.join();
  EXPECT_TRUE(started.error) << "the start cannot have finished";
  EXPECT_EQ(service_->output().find("隧道已启动"), std::string::npos) << service_->output();
}

}  // namespace
