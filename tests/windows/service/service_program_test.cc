// service.exe itself under Wine: `debug` serves the control channel to the
// app's client, and without a command word outside the service manager it
// ends at once with the reason in its log. Each test runs a copy of the
// program in a folder of its own (a name with a space), so its logs stay there.
#include <windows.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/client.h"
#include "platform/run_command.h"
#include "windows/service/test_names.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("Orvanta Test " + test::UniqueName("service"));
    fs::create_directories(folder_);
    program_ = (folder_ / "service.exe").string();
    fs::copy_file(fs::path(test::ProgramFolder()) / "service.exe", program_);
    pipe_ = test::UniquePipePath("service");
    // _putenv_s, not SetEnvironmentVariable: the C runtime's getenv (our client's
    // PipePath) keeps its own copy; this updates both, and the child inherits it.
    _putenv_s("ORVANTA_PIPE", pipe_.c_str());
    // Under Wine no process has LocalSystem's token, so `service debug` would be
    // refused as an impostor; the dev-build waiver lets the client talk to it.
    _putenv_s("ORVANTA_DEV_ANY_SERVER", "1");
  }

  void TearDown() override {
    if (process_.hProcess) {
      TerminateProcess(process_.hProcess, 0);
      WaitForSingleObject(process_.hProcess, 10000);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    _putenv_s("ORVANTA_PIPE", "");
    _putenv_s("ORVANTA_DEV_ANY_SERVER", "");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Starts the copy with `args`, in the background; it inherits ORVANTA_PIPE.
  void start(const std::wstring& args) {
    std::wstring line = L"\"" + Widen(program_) + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                               nullptr, &si, &process_))
        << GetLastError();
  }

  std::string log() const {
    std::ifstream in(folder_ / "logs" / "service.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path folder_;
  std::string program_;
  std::string pipe_;
  PROCESS_INFORMATION process_{};
};

TEST_F(ServiceProgramTest, DebugServesTheControlChannel) {
  start(L"debug");
  ipc::CallResult answer;
  for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    answer = ipc::Call(Context::Background(), "status", "", "", "", 0);
    if (!answer.error.Is(ipc::ErrNotRunning)) break;
    ASSERT_EQ(WaitForSingleObject(process_.hProcess, 0), WAIT_TIMEOUT) << "service.exe debug ended:\n" << log();
  }
  ASSERT_FALSE(answer.error) << answer.error.message();
  ASSERT_TRUE(answer.response && answer.response->status);
  EXPECT_FALSE(answer.response->status->running);
  EXPECT_EQ(answer.response->status->version, "0.1.4");

  // An operation it does not know comes back as its error, on a new connection.
  auto unknown = ipc::Call(Context::Background(), "START", "", "", "", 0);
  EXPECT_EQ(unknown.error.message(), "未知操作 \"START\"");
  EXPECT_NE(log().find("控制台模式，版本 0.1.4"), std::string::npos) << log();

  // Without the waiver the same server is an impostor: Wine gives it no
  // LocalSystem token and no service manager runs it as our service.
  _putenv_s("ORVANTA_DEV_ANY_SERVER", "");
  auto refused = ipc::Call(Context::Background(), "status", "", "", "", 0);
  EXPECT_TRUE(refused.error.Is(ipc::ErrNotRunning)) << refused.error.message();
}

TEST_F(ServiceProgramTest, WithoutTheServiceManagerEndsAtOnceAndSaysWhy) {
  auto out = platform::RunCommand({program_}, Context::Background().WithTimeout(60s));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_NE(log().find("服务退出："), std::string::npos) << log();
}

}  // namespace
}  // namespace orv
