// The named pipe backend on a pipe name of each test's own.
#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pipe.h"
#include "windows/service/test_names.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

std::string readLine(PipeConn& conn) {
  std::string line;
  char buf[256];
  while (line.empty() || line.back() != '\n') {
    auto n = conn.Read(buf, sizeof buf);
    if (!n) return line + "<" + n.error().message() + ">";
    line.append(buf, *n);
  }
  return line;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = ListenPipe(path_);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }

  std::string path_ = test::UniquePipePath("pipe");
  std::unique_ptr<PipeListener> listener_;
};

// Every client gets its own instance and its own answer, all at once.
TEST_F(PipeTest, ServesSeveralClientsAtOnce) {
  constexpr int kClients = 8;
  std::thread server([&] {
    std::vector<std::thread> handlers;
    for (int i = 0; i < kClients; ++i) {
      auto conn = listener_->Accept();
      ASSERT_TRUE(conn) << conn.error().message();
      handlers.emplace_back([c = std::shared_ptr<PipeConn>(std::move(*conn))] {
        c->SetDeadline(Clock::now() + 10s);
        std::string line = readLine(*c);
        EXPECT_FALSE(c->Write("echo " + line));
      });
    }
    for (auto& h : handlers) h.join();
  });

  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i]() -> std::string {
      // Instances are made as Accept comes round: a client may find them all busy.
      for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        auto conn = DialPipe(path_);
        if (!conn && conn.error().Is(ErrPipeBusy)) continue;
        if (!conn) return "dial: " + conn.error().message();
        (*conn)->SetDeadline(Clock::now() + 10s);
        // Held until all have connected, so the server really has them all at once.
        if (Error e = (*conn)->Write("client " + std::to_string(i) + "\n")) return "write: " + e.message();
        return readLine(**conn);
      }
      return "busy until the limit";
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(answers[i].get(), "echo client " + std::to_string(i) + "\n");
  }
  server.join();
}

// What the server wrote before closing is still read by the client, and then
// the end of the stream.
TEST_F(PipeTest, ClientReadsTheAnswerAfterTheServerClosed) {
  std::thread server([&] {
    auto conn = listener_->Accept();
    ASSERT_TRUE(conn);
    std::string big(200000, 'x');  // more than the pipe's buffer
    big += "\n";
    EXPECT_FALSE((*conn)->Write(big));
  });
  auto conn = DialPipe(path_);
  ASSERT_TRUE(conn) << conn.error().message();
  (*conn)->SetDeadline(Clock::now() + 10s);
  EXPECT_EQ(readLine(**conn).size(), 200001u);
  server.join();
  char c;
  auto end = (*conn)->Read(&c, 1);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEndOfStream)) << end.error().message();
}

TEST_F(PipeTest, CloseWakesEveryWaitingAcceptAndRemovesTheName) {
  std::vector<std::future<Error>> accepts;
  for (int i = 0; i < 3; ++i) {
    accepts.push_back(std::async(std::launch::async, [&] {
      auto conn = listener_->Accept();
      return conn ? Error::New("accepted") : conn.error();
    }));
  }
  std::this_thread::sleep_for(100ms);  // let them all wait; correctness does not depend on it
  listener_->Close();
  for (auto& a : accepts) {
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(a.get().Is(ErrListenerClosed));
  }
  EXPECT_TRUE(listener_->Accept().error().Is(ErrListenerClosed));
  listener_->Close();  // twice is fine

  auto dial = DialPipe(path_);
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().Is(ErrPipeNotFound)) << dial.error().message();
}

// The client learns the serving process from the system: here the test's own,
// which is neither LocalSystem nor the service manager's process of our service.
TEST_F(PipeTest, ServerIsTheListeningProcessAndNotTheSystem) {
  auto conn = DialPipe(path_);
  ASSERT_TRUE(conn) << conn.error().message();
  auto server = (*conn)->Server();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->pid, GetCurrentProcessId());
  EXPECT_FALSE(server->system);
}

TEST(PipeDialTest, NobodyServingIsNotFound) {
  auto dial = DialPipe(test::UniquePipePath("nobody"));
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().Is(ErrPipeNotFound)) << dial.error().message();
}

// A pipe whose one instance is taken answers busy.
TEST(PipeDialTest, AllInstancesTakenIsBusy) {
  std::wstring name = Widen(test::UniquePipePath("busy"));
  HANDLE only = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(only, INVALID_HANDLE_VALUE);
  auto first = DialPipe(Narrow(name));
  ASSERT_TRUE(first) << first.error().message();
  auto second = DialPipe(Narrow(name));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrPipeBusy)) << second.error().message();
  first->reset();
  CloseHandle(only);
}

TEST_F(PipeTest, ReadEndsAtTheDeadlineAndOnInterrupt) {
  auto client = DialPipe(path_);
  ASSERT_TRUE(client);
  auto server = listener_->Accept();
  ASSERT_TRUE(server);
  char buf[16];

  // A deadline already passed still takes what has arrived.
  ASSERT_FALSE((*client)->Write("hi"));
  (*server)->SetDeadline(Clock::now());
  auto got = (*server)->Read(buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "hi");

  (*server)->SetDeadline(Clock::now() + 200ms);
  auto timedOut = (*server)->Read(buf, sizeof buf);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(ErrIoTimeout)) << timedOut.error().message();

  // Interrupt from another thread ends a read that has no deadline, and every later one.
  (*server)->SetDeadline(std::nullopt);
  auto pending = std::async(std::launch::async, [&] { return (*server)->Read(buf, sizeof buf); });
  std::this_thread::sleep_for(50ms);
  (*server)->Interrupt();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get().error().Is(ErrEndOfStream));
  EXPECT_FALSE((*server)->Read(buf, sizeof buf));
  EXPECT_TRUE((*server)->Write("late"));

  // The peer sees the connection as it was: still open until closed.
  ASSERT_FALSE((*client)->Write("x"));
}

TEST_F(PipeTest, WriteEndsAtTheDeadlineWhenNobodyReads) {
  auto client = DialPipe(path_);
  ASSERT_TRUE(client);
  (*client)->SetDeadline(Clock::now() + 300ms);
  std::string chunk(1 << 20, 'x');  // well past both buffers; the server never reads
  Error err;
  for (int i = 0; i < 64 && !err; ++i) err = (*client)->Write(chunk);
  EXPECT_TRUE(err.Is(ErrIoTimeout)) << err.message();
}

// Read back from the pipe object: the protected list, and interactive users
// without the right to create instances of our name.
TEST_F(PipeTest, PipeCarriesItsAccessList) {
  std::wstring name = Widen(path_);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  HANDLE h = CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  CloseHandle(h);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 3);
  bool sawInteractive = false;
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    if (IsWellKnownSid(&ace->SidStart, WinInteractiveSid)) {
      sawInteractive = true;
      EXPECT_EQ(ace->Mask & FILE_CREATE_PIPE_INSTANCE, 0u);
      EXPECT_EQ(ace->Mask & (FILE_READ_DATA | FILE_WRITE_DATA), FILE_READ_DATA | FILE_WRITE_DATA);
    }
  }
  EXPECT_TRUE(sawInteractive);
  LocalFree(sd);
}

// Exclusive creation is the system's (Wine does not enforce it; see docs/windows.md).
TEST_F(PipeTest, SecondListenerOnTheSameNameFails) {
  auto second = ListenPipe(path_);
  if (second && test::UnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("another process already serves it"), std::string::npos);
}

}  // namespace
}  // namespace orv::platform
