// The app's Windows backends under a real (Wine's) Win32: DPAPI behind the store's
// credentials file, MachineGuid, the data folder's environment rules, the shell's
// launch of the installer and the module loader.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/store/store.h"
#include "base/wide.h"
#include "platform/data_protection.h"
#include "platform/installer_launch.h"
#include "platform/machine_key.h"
#include "platform/module_loader.h"
#include "platform/user_dirs.h"
#include "windows/app/win_test_util.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using wintest::ScopedEnv;
using wintest::TempFolder;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

TEST(DataProtection, RoundTripsAndRefusesWhatItDidNotMake) {
  const std::string secret = "{\"deviceId\":\"x\",\"secret\":\"\xE5\xAF\x86\"}";
  auto blob = platform::ProtectData(secret);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  EXPECT_EQ(blob->find("deviceId"), std::string::npos) << "the blob holds the text in the clear";
  auto back = platform::UnprotectData(*blob);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, secret);

  // A flipped byte in the encrypted part, a cut blob and bytes that were never a blob.
  std::string flipped = *blob;
  flipped[flipped.size() - 20] ^= 0x01;
  for (const std::string& bad : {flipped, blob->substr(0, blob->size() / 2), std::string("not a blob")}) {
    auto r = platform::UnprotectData(bad);
    EXPECT_FALSE(r.ok()) << "opened a blob of " << bad.size() << " bytes";
  }

  for (auto* op : {&platform::ProtectData, &platform::UnprotectData}) {
    auto empty = (*op)("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().code(), platform::kErrorInvalidData);
  }
}

// Under a profile folder named beyond ASCII (a user called 张伟), as many of our
// users' are: what the store writes it reads back after a restart.
TEST(DataProtection, StoreKeepsCredentialsInAProtectedFile) {
  TempFolder root(L"store \u5f20\u4f1f");
  ScopedEnv local(L"LOCALAPPDATA", root.path().wstring());
  auto store = app::OpenStore();
  ASSERT_TRUE(store.ok()) << store.error().message();
  app::Credentials saved{"5b7e3c1a-0d4f-4e8a-9b2c-1f6d7a8e9c0b", "c2VjcmV0", "u1", "a", 1700000000000, "r"};
  ASSERT_FALSE((*store)->SaveCredentials(saved));
  ASSERT_FALSE((*store)->UpdateSettings([](app::Settings& s) { s.mode = "global"; }));
  ASSERT_FALSE((*store)->WriteCacheRaw("nodes.json", "[1]"));
  const fs::path file = root.path() / "Orvanta" / "account.dat";
  EXPECT_EQ(readFile(file).find(saved.device_id), std::string::npos);

  store = app::OpenStore();
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ((*store)->Settings().mode, "global");
  auto cached = (*store)->ReadCacheRaw("nodes.json");
  ASSERT_TRUE(cached.ok()) << cached.error().message();
  EXPECT_EQ(*cached, "[1]");
  app::Credentials loaded;
  Error load = (*store)->LoadCredentials(loaded);
  ASSERT_FALSE(load) << load.message();
  EXPECT_EQ(loaded, saved);

  writeFile(file, "");
  Error empty = (*store)->LoadCredentials(loaded);
  EXPECT_EQ(empty.code(), platform::kErrorInvalidData) << empty.message();
}

TEST(MachineKey, IsTheRegistrysGuidWithoutHyphens) {
  std::string key = platform::MachineKey();
  ASSERT_EQ(key.size(), 32u) << key;
  EXPECT_EQ(key.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << key;

  HKEY h = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h),
            ERROR_SUCCESS);
  wchar_t guid[64] = {};
  DWORD size = sizeof(guid) - sizeof(wchar_t);
  ASSERT_EQ(::RegQueryValueExW(h, L"MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(guid), &size),
            ERROR_SUCCESS);
  ::RegCloseKey(h);
  std::string expected = Narrow(guid);
  std::erase(expected, '-');
  EXPECT_EQ(key, expected);
}

TEST(DataFolder, LocalAppDataElseTheRoamingFolder) {
  TempFolder root(L"dirs");
  const std::wstring local = (root.path() / L"local \u6570\u636e").wstring();  // a name beyond ASCII
  const std::wstring roaming = (root.path() / L"roaming").wstring();
  struct Case {
    const char* what;
    std::optional<std::wstring> local, appdata;
    fs::path expected;
  } cases[] = {
      {"LOCALAPPDATA set", local, roaming, fs::path(local) / "Orvanta"},
      {"LOCALAPPDATA empty", L"", roaming, fs::path(roaming) / "Orvanta"},
      {"LOCALAPPDATA unset", std::nullopt, roaming, fs::path(roaming) / "Orvanta"},
  };
  for (const auto& c : cases) {
    ScopedEnv l(L"LOCALAPPDATA", c.local);
    ScopedEnv a(L"APPDATA", c.appdata);
    auto store = app::OpenStore();
    ASSERT_TRUE(store.ok()) << c.what << ": " << store.error().message();
    EXPECT_TRUE(fs::equivalent(fs::path(Widen((*store)->dir())), c.expected)) << c.what;
    EXPECT_TRUE(fs::is_directory(c.expected / "cache")) << c.what;
  }

  // With neither variable the shell's own roaming folder of the user is used.
  ScopedEnv l(L"LOCALAPPDATA", std::nullopt);
  ScopedEnv a(L"APPDATA", std::nullopt);
  auto dir = platform::UserConfigDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(fs::is_directory(fs::path(Widen(*dir)))) << *dir;
  ScopedEnv relative(L"APPDATA", L"relative\\folder");
  EXPECT_FALSE(platform::UserConfigDir().ok());
}

TEST(InstallerLaunch, StartsTheFileSilentlyInItsOwnFolder) {
  TempFolder root(L"launch");
  const fs::path folder = root.path() / L"update folder";
  fs::create_directories(folder);
  const fs::path installer = folder / L"Orvanta Setup.exe";
  fs::copy_file(wintest::ProgramFolder() / L"win_installer_stub.exe", installer);

  const std::wstring event_name = L"Local\\orv-stub-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_NE(started, nullptr);
  ScopedEnv env(L"ORVANTA_STUB_EVENT", event_name);

  auto held = platform::HeldInstaller::Open(Narrow(installer.wstring()));
  ASSERT_TRUE(held) << held.error().message();
  // Held, the file can be neither written, nor renamed, nor deleted: the shell
  // starts the file that was checked.
  HANDLE writer = ::CreateFileW(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  const fs::path aside = folder / L"aside.exe";
  EXPECT_FALSE(::MoveFileExW(installer.c_str(), aside.c_str(), 0)) << "renamed while held";
  EXPECT_FALSE(::DeleteFileW(installer.c_str())) << "deleted while held";
  auto r = platform::LaunchInstaller(*held);
  ASSERT_EQ(r.outcome, platform::LaunchOutcome::kStarted) << r.detail.message();
  ASSERT_EQ(::WaitForSingleObject(started, 20000), WAIT_OBJECT_0) << "the installer never ran";
  ::CloseHandle(started);
  // The stub wrote its record before signalling.
  std::string record = readFile(folder / "started.txt");
  EXPECT_NE(record.find("\narg=/S\n"), std::string::npos) << record;
  EXPECT_EQ(record.find("arg=", record.find("arg=") + 1), std::string::npos) << "one argument only: " << record;
  std::string cwd = record.substr(4, record.find('\n') - 4);
  EXPECT_TRUE(fs::equivalent(fs::path(Widen(cwd)), folder)) << record;

  EXPECT_FALSE(platform::HeldInstaller::Open(Narrow((folder / L"gone.exe").wstring())));
}

// A build that names a publisher takes only installers signed by it: an unsigned
// one is refused by WinVerifyTrust; with no publisher nothing is checked.
TEST(InstallerLaunch, APublisherRefusesAnUnsignedInstaller) {
  TempFolder root(L"publisher");
  const fs::path installer = root.path() / L"setup.exe";
  fs::copy_file(wintest::ProgramFolder() / L"win_installer_stub.exe", installer);
  auto held = platform::HeldInstaller::Open(Narrow(installer.wstring()));
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_FALSE(platform::CheckPublisher(*held, ""));
  Error refused = platform::CheckPublisher(*held, "Orvanta Test Publisher");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("WinVerifyTrust"), std::string::npos) << refused.message();
}

TEST(ModuleLoader, LoadsOnlyFromTheProgramsFolder) {
  auto answer = platform::LoadModuleSymbol("win_test_module", "orv_test_answer");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(reinterpret_cast<int (*)()>(*answer)(), 42);

  auto no_symbol = platform::LoadModuleSymbol("win_test_module", "orv_no_such_symbol");
  EXPECT_FALSE(no_symbol.ok());

  // A module that lies only in the current folder is not found.
  TempFolder cwd(L"cwd");
  fs::copy_file(wintest::ProgramFolder() / L"win_test_module.dll", cwd.path() / L"win_cwd_module.dll");
  wchar_t saved[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(::SetCurrentDirectoryW(cwd.path().c_str()));
  auto from_cwd = platform::LoadModuleSymbol("win_cwd_module", "orv_test_answer");
  ::SetCurrentDirectoryW(saved);
  EXPECT_FALSE(from_cwd.ok()) << "loaded a module from the current folder";
}

}  // namespace
}  // namespace orv
