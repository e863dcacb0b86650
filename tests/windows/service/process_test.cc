// RunCommand's command line quoting, output and limits, against a child that
// prints the arguments it received; and the small file and process helpers.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/durable_file.h"
#include "platform/make_dirs.h"
#include "platform/process.h"
#include "platform/run_command.h"
#include "windows/service/test_names.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string printArgs() { return test::ProgramFolder() + "\\orvanta_print_args.exe"; }

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    auto nul = text.find('\0', start);
    out.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// Each argument comes back exactly as given, whatever quotes, backslashes and
// spaces it holds.
TEST(RunCommandTest, ArgumentsSurviveTheCommandLine) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "\"quoted\"", "back\\slash", "trailing\\", "trailing space\\",
      "\\\\server\\share\\", "a\\\"b", "a\\\\\"b", "\\\"", "\"", "中文 参数", "new\nline", "{\"op\":\"status\"}",
  };
  std::vector<std::string> argv = {printArgs()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = RunCommand(argv, Context::Background().WithTimeout(30s));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_EQ(split(out->stdout_text), args);
}

TEST(RunCommandTest, ExitStatusAndErrors) {
  SetEnvironmentVariableW(L"ORVANTA_TEST_EXIT", L"7");
  auto out = RunCommand({printArgs()}, Context::Background().WithTimeout(30s));
  auto checked = RunChecked({printArgs(), "x"}, Context::Background().WithTimeout(30s));
  SetEnvironmentVariableW(L"ORVANTA_TEST_EXIT", nullptr);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_status, 7);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "orvanta_print_args.exe x: exit status 7");

  EXPECT_FALSE(RunCommand({"orvanta_print_args.exe"}, Context::Background()));  // not an absolute path
  auto missing = RunCommand({test::ProgramFolder() + "\\no-such-program.exe"}, Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ERROR_FILE_NOT_FOUND);
}

// A child that outlives the context is killed and the call returns the context's error.
TEST(RunCommandTest, ContextEndKillsTheChild) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::string ping = Narrow(system) + "\\ping.exe";
  auto start = Clock::now();
  auto out = RunCommand({ping, "-n", "60", "127.0.0.1"}, Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrDeadlineExceeded)) << out.error().message();
  EXPECT_LT(Clock::now() - start, 20s);
}

class FolderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(fs::u8path(root_), ignored);
  }
  std::string root_ = (fs::temp_directory_path() / test::UniqueName("files")).string();
};

TEST_F(FolderTest, MakeDirsCreatesEveryMissingParent) {
  const std::string deep = root_ + "\\一\\two/three";
  EXPECT_FALSE(MakeDirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(fs::u8path(deep)));
  EXPECT_FALSE(MakeDirs(deep, 0700));  // exists: fine

  std::ofstream(fs::u8path(root_ + "\\file")) << "x";
  Error notFolder = MakeDirs(root_ + "\\file", 0700);
  EXPECT_TRUE(notFolder) << "a file is not a folder";
}

TEST_F(FolderTest, WritesSyncedAndReplacesWhole) {
  ASSERT_FALSE(MakeDirs(root_, 0700));
  const std::string target = root_ + "\\settings.json", tmp = target + ".tmp";
  ASSERT_FALSE(WriteFileSynced(target, "old", 0600));
  ASSERT_FALSE(WriteFileSynced(tmp, "new contents", 0600));
  ASSERT_FALSE(RenameReplacing(tmp, target));
  std::ifstream in(fs::u8path(target), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "new contents");
  EXPECT_FALSE(fs::exists(fs::u8path(tmp)));
  EXPECT_TRUE(RenameReplacing(tmp, target));  // nothing to move
}

// A scanner holding the target open without delete sharing for a moment does
// not lose the save: the rename waits for it and then replaces the file.
TEST_F(FolderTest, ReplacesAfterABriefHoldByAnother) {
  ASSERT_FALSE(MakeDirs(root_, 0700));
  const std::string target = root_ + "\\account.json", tmp = target + ".tmp";
  ASSERT_FALSE(WriteFileSynced(target, "old", 0600));
  ASSERT_FALSE(WriteFileSynced(tmp, "new", 0600));
  HANDLE held = CreateFileW(Widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_FALSE(MoveFileExW(Widen(tmp).c_str(), Widen(target).c_str(), MOVEFILE_REPLACE_EXISTING))
      << "the hold must block a single try, or this test shows nothing";
  std::thread scanner([held] {
    std::this_thread::sleep_for(150ms);
    CloseHandle(held);
  });
  Error e = RenameReplacing(tmp, target);
  scanner.join();
  ASSERT_FALSE(e) << e.message();
  std::ifstream in(fs::u8path(target), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "new");
}

TEST(ProcessTest, ExecutablePathIsThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_NE(fs::u8path(*path).filename().string().find("process_test"), std::string::npos) << *path;
  EXPECT_TRUE(fs::u8path(*path).is_absolute());
}

}  // namespace
}  // namespace orv::platform
