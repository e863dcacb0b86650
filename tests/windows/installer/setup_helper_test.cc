// The installer helper's process operations under Wine, against copies of a
// stand-in program placed as app.exe in folders of their own.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/wide.h"
#include "installer/desktop_launch.h"
#include "installer/folder_access.h"
#include "installer/program_stop.h"
#include "windows/app/win_test_util.h"

namespace orv::installer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using wintest::TempFolder;

constexpr DWORD kEndLimitMs = 20'000;

fs::path placeApp(const fs::path& folder) {
  fs::path app = folder / L"app.exe";
  fs::copy_file(wintest::ProgramFolder() / L"orvanta_idle_child.exe", app);
  return app;
}

// A started copy of the stand-in, ended at the end of the test if it still runs.
class Running {
 public:
  Running(const fs::path& program, const std::wstring& args) {
    std::wstring line = L"\"" + program.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
  }
  ~Running() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, kEndLimitMs);
    CloseHandle(process_);
  }
  bool started() const { return process_ != nullptr; }
  bool running() const { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // The exit status once it has ended, -1 when it is still running.
  long exitStatus() const {
    DWORD code = 0;
    if (WaitForSingleObject(process_, kEndLimitMs) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &code)) return -1;
    return static_cast<long>(code);
  }

 private:
  HANDLE process_ = nullptr;
};

// Another spelling of the same file: capitals and forward slashes.
std::string otherSpelling(const fs::path& path) {
  std::wstring text = path.wstring();
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return c == L'\\' ? L'/' : towupper(c); });
  return Narrow(text);
}

// Only the processes of that very file end, however its path is spelt; an
// app.exe of another folder runs on.
TEST(StopProgramTest, EndsTheCopiesOfThatFileOnly) {
  TempFolder ours(L"stop-ours"), other(L"stop-other");
  Running mine(placeApp(ours.path()), L"wait 120000");
  Running theirs(placeApp(other.path()), L"wait 120000");
  ASSERT_TRUE(mine.started() && theirs.started());

  auto stopped = StopProgram(otherSpelling(ours.path() / L"app.exe"), 0ms);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, 1);
  EXPECT_EQ(mine.exitStatus(), 1);  // terminated
  EXPECT_TRUE(theirs.running());
}

// A program that ends by itself within the grace is not terminated (the app
// quitting after it started the update).
TEST(StopProgramTest, GivesTheProgramItsGraceFirst) {
  TempFolder ours(L"stop-grace");
  fs::path app = placeApp(ours.path());
  Running mine(app, L"wait 300");
  ASSERT_TRUE(mine.started());
  auto stopped = StopProgram(Narrow(app.wstring()), 60s);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, 1);
  EXPECT_EQ(mine.exitStatus(), 0);
}

TEST(StopProgramTest, NothingRunningIsNothingToDo) {
  TempFolder ours(L"stop-none");
  fs::path app = placeApp(ours.path());
  for (const fs::path& path : {app, ours.path() / L"missing.exe"}) {
    auto stopped = StopProgram(Narrow(path.wstring()), 0ms);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(*stopped, 0) << path;
  }
}

// The launch as another process's user: no arguments, the program's own folder,
// and that user's environment rather than the launcher's.
TEST(LaunchTest, StartsTheProgramInItsFolderWithTheUsersEnvironment) {
  TempFolder folder(L"launch");
  fs::path app = placeApp(folder.path());
  wintest::ScopedEnv mark(L"ORVANTA_TEST_MARK", L"installer's own");
  Error err = LaunchAsUserOf(GetCurrentProcessId(), Narrow(app.wstring()));
  ASSERT_FALSE(err) << err.message();

  const fs::path report = folder.path() / L"launched.txt";
  for (int i = 0; i < 400 && !fs::exists(report); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(report);
  std::string cwd, args, seen_mark;
  ASSERT_TRUE(std::getline(in, cwd) && std::getline(in, args) && std::getline(in, seen_mark)) << "no report";
  EXPECT_TRUE(fs::equivalent(fs::path(Widen(cwd)), folder.path())) << cwd;
  EXPECT_EQ(args, "0");
  EXPECT_EQ(seen_mark, "(none)");
}

// The access list the install folder gets, as the system reads our SDDL text:
// SYSTEM and Administrators full control, Users read and execute, each handed to
// files and folders below, nothing inherited, owner Administrators. Setting it
// on a folder succeeds; upstream Wine keeps no access list on files (it maps
// them to Unix modes), so the folder's own list is read back on Windows only
// (docs/windows.md).
TEST(ProtectFolderTest, TheListIsProgramFilesOwn) {
  auto access = InstallFolderAccess();
  ASSERT_TRUE(access.ok()) << access.error().message();
  EXPECT_TRUE(access->is_protected);
  EXPECT_EQ(access->owner, "S-1-5-32-544");
  struct Want {
    const char* sid;
    std::uint32_t rights;
  };
  // FILE_ALL_ACCESS; FILE_GENERIC_READ | FILE_GENERIC_EXECUTE.
  const Want want[] = {{"S-1-5-18", 0x1f01ff}, {"S-1-5-32-544", 0x1f01ff}, {"S-1-5-32-545", 0x1200a9}};
  ASSERT_EQ(access->entries.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_TRUE(access->entries[i].allow);
    EXPECT_EQ(access->entries[i].sid, want[i].sid);
    EXPECT_EQ(access->entries[i].rights, want[i].rights) << want[i].sid;
    EXPECT_EQ(access->entries[i].flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << want[i].sid;
  }

  TempFolder folder(L"protect");
  std::ofstream(folder.path() / L"service.exe") << "an earlier program";
  Error err = ProtectInstallFolder(Narrow(folder.path().wstring()));
  EXPECT_FALSE(err) << err.message();
}

TEST(ProtectFolderTest, RefusesADrivesRoot) {
  for (const char* root : {"C:\\", "C:", "Z:\\\\"}) {
    Error err = ProtectInstallFolder(root);
    ASSERT_TRUE(err) << root;
    EXPECT_NE(err.message().find("根目录"), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace orv::installer
