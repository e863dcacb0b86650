// The client against scripted servers on real sockets.
#include "ipc/client.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "ipc/channel.h"
#include "base/logger.h"
#include "ipc/line_reader.h"
#include "unit/ipc/raw_socket.h"
#include "unit/ipc/temp_dir.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ORVANTA_PIPE", path_.c_str(), 1); }
  void TearDown() override {
    stopServing();
    ::unsetenv("ORVANTA_PIPE");
  }

  // Serves one connection: reads the request line into request_, then runs
  // `answer`. The server thread owns what it uses (the listener and request_ are
  // the fixture's, the answer is a copy), so nothing of a test body's stack is
  // touched after the body returns; stopServing joins it.
  void serveOnce(std::function<void(platform::PipeConn&)> answer) {
    auto l = ipc::Listen();
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(*l);
    server_ = std::thread([this, answer = std::move(answer)] {
      auto conn = listener_->Accept();
      if (!conn) return;
      // Bounded, so a client that never hangs up cannot hold the join forever.
      (*conn)->SetDeadline(Clock::now() + 20s);
      auto line = ipc::ReadLine(**conn, 4096);
      request_ = line ? *line : std::string();
      answer(**conn);
    });
  }

  void stopServing() {
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
    listener_.reset();
  }

  // Reads until the client hangs up (or the server's deadline passes).
  static void readUntilClosed(platform::PipeConn& c) {
    char buf[256];
    while (c.Read(buf, sizeof buf)) {
    }
  }

  test::TempDir dir_;
  std::string path_ = dir_ / "control.sock";
  std::unique_ptr<platform::PipeListener> listener_;
  std::thread server_;
  std::string request_;  // written by the server thread, read after the join
};

TEST(Timeout, PerOperation) {
  EXPECT_EQ(ipc::Timeout("start", 0), 60s);
  EXPECT_EQ(ipc::Timeout("measure", 5000), 10s);
  EXPECT_EQ(ipc::Timeout("measure", 0), 5s);
  EXPECT_EQ(ipc::Timeout("measure", -5), 4995ms);
  EXPECT_EQ(ipc::Timeout("status", 5000), 10s);
  EXPECT_EQ(ipc::Timeout("stop", 0), 10s);
}

TEST_F(ClientTest, NotRunningAtOnceWhenNobodyServes) {
  for (const char* op : {"start", "stop", "status", "measure"}) {
    auto begin = Clock::now();
    auto r = ipc::Call(Context(), op, "", "", "", 15000);
    EXPECT_TRUE(r.error.Is(ipc::ErrNotRunning)) << r.error.message();
    EXPECT_EQ(r.error.message(), "后台服务未运行");
    EXPECT_FALSE(r.response.has_value());
    EXPECT_LT(Clock::now() - begin, 2s) << "must not wait for the time limit";
  }

  // A socket file left behind by a dead service reads the same.
  ASSERT_EQ(test::bindUnix(path_, -1), -1);
  EXPECT_TRUE(ipc::Call(Context(), "status", "", "", "", 0).error.Is(ipc::ErrNotRunning));
}

TEST_F(ClientTest, SendsOneLineAndReadsALongAnswerWhole) {
  const std::string stats(200000, 'x');
  serveOnce([stats](platform::PipeConn& c) {
    ipc::Response r;
    r.status = ipc::Status{true, 42, stats, "", "0.1.4"};
    EXPECT_FALSE(c.Write(ipc::Encode(r) + "\n"));
  });
  auto r = ipc::Call(Context(), "status", "", "", "", 0);
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_TRUE(r.response && r.response->status);
  EXPECT_EQ(r.response->status->stats, stats);
  stopServing();
  EXPECT_EQ(request_, "{\"op\":\"status\"}\n");
}

TEST_F(ClientTest, AnswerErrorBecomesTheCallError) {
  serveOnce([](platform::PipeConn& c) {
    (void)c.Write(R"({"error":"配置缺少出站","status":{"running":true,"version":"0.1.4"}})" "\n");
  });
  auto r = ipc::Call(Context(), "start", "{}", "", "", 0);
  EXPECT_EQ(r.error.message(), "配置缺少出站");
  ASSERT_TRUE(r.response && r.response->status);
  EXPECT_TRUE(r.response->status->running);
}

TEST_F(ClientTest, FailedExchanges) {
  struct Case {
    const char* name;
    std::function<void(platform::PipeConn&)> answer;
    std::chrono::milliseconds limit;
    std::function<bool(const Error&)> expected;
  } cases[] = {
      {"closed without line feed", [](platform::PipeConn& c) { (void)c.Write("{\"delay\":5}"); }, 20s,
       [](const Error& e) { return e.Is(platform::ErrEndOfStream); }},
      {"not a response", [](platform::PipeConn& c) { (void)c.Write("[1]\n"); }, 20s,
       [](const Error& e) { return static_cast<bool>(e); }},
      // The server answers nothing and waits for the client to give up.
      {"no answer before the deadline", readUntilClosed, 300ms,
       [](const Error& e) { return e.Is(platform::ErrIoTimeout); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveOnce(c.answer);
    auto r = ipc::Call(Context().WithTimeout(c.limit), "status", "", "", "", 0);
    EXPECT_TRUE(c.expected(r.error)) << r.error.message();
    EXPECT_FALSE(r.response.has_value());
    stopServing();
  }
}

TEST_F(ClientTest, CancellationEndsAWaitingExchange) {
  // The server cancels once the request is in, so the client is waiting for the
  // answer, then holds the connection until the client's cancellation closes it.
  auto ctx = Context().WithCancel();
  serveOnce([ctx](platform::PipeConn& c) {
    ctx.Cancel();
    readUntilClosed(c);
  });
  // With a 30 s limit, only the cancellation can end the call with ErrCanceled.
  auto r = ipc::Call(ctx, "measure", "", "{}", "http://x/", 25000);
  EXPECT_TRUE(r.error.Is(ErrCanceled)) << r.error.message();
  EXPECT_FALSE(r.response.has_value());
}

// Keeps every logged line.
struct LogCapture : log::Writer {
  std::mutex mu;
  std::string text;  // guarded by mu
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    return true;
  }
};

// An impostor: a process of an ordinary user serving the channel's path, as
// anyone could while the service is down. The app must send it nothing.
TEST_F(ClientTest, AServerOfAnOrdinaryUserIsRefusedUnheard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as nobody";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a client that neither writes nor hangs up fails the test, not hangs it
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto l = platform::ListenPipe(path_);
    if (!l) ::_exit(11);
    (void)!::write(ready[1], "r", 1);
    auto conn = (*l)->Accept();
    if (!conn) ::_exit(12);
    char c;
    ::_exit((*conn)->Read(&c, 1) ? 0 : 3);  // 0: the client sent a request
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the impostor did not start listening";
  ::close(ready[0]);

  auto capture = std::make_shared<LogCapture>();
  log::SetOutput(capture);
  auto r = ipc::Call(Context(), "start", "{\"outbounds\":[]}", "", "", 0);
  log::SetOutput(log::Stderr());
  EXPECT_TRUE(r.error.Is(ipc::ErrNotRunning)) << r.error.message();
  EXPECT_FALSE(r.response.has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
  EXPECT_NE(capture->text.find("served by process " + std::to_string(pid) + ","), std::string::npos)
      << capture->text;
}

TEST_F(ClientTest, BusyChannelWaitsUntilTheContextEnds) {
  // A server that never accepts, with its queue full.
  int srv = test::bindUnix(path_, 0);
  ASSERT_GE(srv, 0);
  std::vector<std::unique_ptr<platform::PipeConn>> held;
  for (;;) {
    auto c = platform::DialPipe(path_);
    if (!c) {
      ASSERT_TRUE(c.error().Is(platform::ErrPipeBusy)) << c.error().message();
      break;
    }
    held.push_back(std::move(*c));
    ASSERT_LT(held.size(), 100u);
  }
  auto r = ipc::Call(Context().WithTimeout(150ms), "status", "", "", "", 0);
  EXPECT_TRUE(r.error.Is(ErrDeadlineExceeded)) << r.error.message();
  ::close(srv);
}

}  // namespace
