// The registry store on keys of each test's own (under HKLM\SOFTWARE\OrvantaTest),
// the real clean-up logic run over it, and the driver removal through a
// stand-in wintun.dll beside the test program.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/network_profiles_win.h"
#include "service/install/system_cleanup.h"
#include "windows/service/test_names.h"

namespace orv::platform {
namespace {

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = NewRegistryStore(root_); }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Widen(root_).c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OrvantaTest");  // fails while another run uses it
  }

  // Creates root\key with the given string values.
  void put(const std::string& key, std::initializer_list<std::pair<const char*, std::string>> values) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(root_ + "\\" + key).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] : values) {
      std::wstring v = Widen(value);
      RegSetValueExW(k, Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                     static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(k);
  }

  std::string root_ = "SOFTWARE\\OrvantaTest\\" + test::UniqueName("registry");
  std::unique_ptr<NetworkProfileStore> store_;
};

TEST_F(RegistryStoreTest, ListsReadsAndDeletes) {
  put("a\\one", {{"ProfileName", "Orvanta 加速"}});
  put("a\\two", {});
  HKEY k = nullptr;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(root_ + "\\a\\two").c_str(), 0, KEY_SET_VALUE, &k);
  DWORD number = 7;
  RegSetValueExW(k, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(k);

  auto names = store_->ListSubKeys("a");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "two"}));
  auto value = store_->ReadString("a\\one", "ProfileName");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, "Orvanta 加速");

  EXPECT_FALSE(store_->ReadString("a\\two", "Number"));  // not a string
  EXPECT_FALSE(store_->ReadString("a\\two", "Missing"));
  auto missing = store_->ListSubKeys("nothing here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ERROR_FILE_NOT_FOUND);

  EXPECT_TRUE(store_->DeleteKey("a"));  // still has subkeys
  EXPECT_FALSE(store_->DeleteKey("a\\one"));
  EXPECT_EQ(*store_->ListSubKeys("a"), std::vector<std::string>{"two"});
}

// The uninstall's clean-up over real keys: the adapter's profiles, their
// signatures, and signatures described as the adapter, nothing else.
TEST_F(RegistryStoreTest, CleanupRemovesTheAdaptersRecords) {
  const std::string profiles(kNetworkProfilesKey), signatures(kNetworkSignaturesKey);
  put(profiles + "\\{AAAA}", {{"ProfileName", "Orvanta"}});
  put(profiles + "\\{BBBB}", {{"ProfileName", "Orvanta 2"}});
  put(profiles + "\\{CCCC}", {{"ProfileName", "Orvanta2"}});
  put(profiles + "\\{DDDD}", {{"ProfileName", "My Orvanta"}});
  put(signatures + "\\Unmanaged\\sig1", {{"ProfileGuid", "{aaaa}"}, {"Description", "Network"}});
  put(signatures + "\\Unmanaged\\sig2", {{"ProfileGuid", "{CCCC}"}, {"Description", "Orvanta2"}});
  put(signatures + "\\Managed\\sig3", {{"ProfileGuid", "{EEEE}"}, {"Description", "Orvanta 3"}});

  auto removal = service::removeNetworkProfiles(*store_, "Orvanta");
  EXPECT_FALSE(removal.error) << removal.error.message();
  EXPECT_EQ(removal.deleted, 2);
  EXPECT_EQ(*store_->ListSubKeys(profiles), (std::vector<std::string>{"{CCCC}", "{DDDD}"}));
  EXPECT_EQ(*store_->ListSubKeys(signatures + "\\Unmanaged"), std::vector<std::string>{"sig2"});
  EXPECT_TRUE(store_->ListSubKeys(signatures + "\\Managed")->empty());
}

// The stand-in wintun.dll lies beside this program only; the test holds it
// loaded so its call count survives the store's own load and free.
TEST(DriverRemovalTest, CallsWintunDeleteDriverFromTheProgramFolder) {
  HMODULE standin = LoadLibraryW(Widen(test::ProgramFolder() + "\\wintun.dll").c_str());
  ASSERT_NE(standin, nullptr);
  auto calls = reinterpret_cast<LONG (*)()>(reinterpret_cast<void*>(GetProcAddress(standin, "StandinDeleteDriverCalls")));
  ASSERT_NE(calls, nullptr);
  auto store = OpenNetworkProfileStore("Orvanta");

  EXPECT_FALSE(store->RemoveAdapterDriver());
  EXPECT_EQ(calls(), 1);

  SetEnvironmentVariableW(L"ORVANTA_TEST_WINTUN_FAIL", L"1");
  Error failed = store->RemoveAdapterDriver();
  SetEnvironmentVariableW(L"ORVANTA_TEST_WINTUN_FAIL", nullptr);
  EXPECT_EQ(failed.code(), ERROR_ACCESS_DENIED) << failed.message();
  EXPECT_EQ(calls(), 2);
  FreeLibrary(standin);
}

}  // namespace
}  // namespace orv::platform
