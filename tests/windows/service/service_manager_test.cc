// The service manager backend and the service host together: a test service
// (orvanta_test_service.exe, copied per test under its service's name into a
// folder whose name has a space) registered, configured, started, stopped and
// deleted through the manager of the Wine prefix.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "platform/service_host.h"
#include "platform/service_manager.h"
#include "windows/service/test_names.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The service's own access list as the installer sets it.
constexpr const char* kServiceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWRPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

template <class Pred>
bool eventually(Pred pred) {
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (pred()) return true;
  }
  return pred();
}

// A raw handle for reading back what our backend does not report.
struct RawService {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service;
  explicit RawService(const std::string& name)
      : service(OpenServiceW(scm, Widen(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS)) {}
  ~RawService() {
    if (service) CloseServiceHandle(service);
    if (scm) CloseServiceHandle(scm);
  }
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = test::UniqueName("svc");
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    folder_ = fs::path(tmp) / ("Orvanta Test " + name_);
    fs::create_directories(folder_);
    program_ = (folder_ / (name_ + ".exe")).string();
    fs::copy_file(fs::path(test::ProgramFolder()) / "orvanta_test_service.exe", program_);
    auto m = ConnectServiceManager();
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
  }

  void TearDown() override {
    if (manager_) {
      if (auto s = manager_->Open(name_)) {
        (void)(*s)->Stop();
        eventually([&] { auto st = (*s)->Query(); return !st || *st == ServiceState::Stopped; });
        (void)(*s)->Delete();
      }
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  ServiceConfig config() const {
    return ServiceConfig{
        .program_path = program_,
        // Display names are unique among services too: one of a run that was
        // killed must not stop the next.
        .display_name = "Orvanta 测试服务 " + name_,
        .description = "Orvanta 一键加速的后台服务，负责建立和断开加速连接。",
        .start_type = StartType::Manual,
    };
  }

  std::string journal() const {
    std::ifstream in(program_ + ".log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string name_;
  fs::path folder_;
  std::string program_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceManagerTest, RegistersAndUpdatesWhatTheInstallerOwns) {
  auto created = manager_->Create(name_, config());
  ASSERT_TRUE(created) << created.error().message();
  auto& service = **created;

  auto read = service.Config();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->program_path, program_);
  EXPECT_EQ(read->display_name, "Orvanta 测试服务 " + name_);
  EXPECT_EQ(read->description, config().description);
  EXPECT_EQ(read->start_type, StartType::Manual);

  {
    RawService raw(name_);
    ASSERT_TRUE(raw.service);
    std::vector<std::uint64_t> buf(1024);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigW(raw.service, c, buf.size() * 8, &needed));
    // The path has a space: the manager must get it quoted.
    EXPECT_EQ(Narrow(c->lpBinaryPathName), "\"" + program_ + "\"");
    EXPECT_EQ(c->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(c->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(Narrow(c->lpServiceStartName), "LocalSystem");
  }

  ServiceConfig changed = config();
  changed.display_name = "Orvanta 加速服务 " + name_;
  changed.description = "新的描述";
  changed.start_type = StartType::Automatic;
  ASSERT_FALSE(service.ChangeConfig(changed));
  read = service.Config();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->display_name, "Orvanta 加速服务 " + name_);
  EXPECT_EQ(read->description, "新的描述");
  EXPECT_EQ(read->start_type, StartType::Automatic);
}

// Interactive users may start the service and read its state, not stop it.
TEST_F(ServiceManagerTest, SetsTheAccessList) {
  auto created = manager_->Create(name_, config());
  ASSERT_TRUE(created) << created.error().message();
  auto sd = ParseSddl(kServiceSddl);
  ASSERT_TRUE(sd && sd->dacl);
  Error set = (*created)->SetAccessList(*sd->dacl);
  ASSERT_FALSE(set) << set.message();

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE h = OpenServiceW(scm, Widen(name_).c_str(), READ_CONTROL);
  std::vector<std::uint64_t> buf(512);
  DWORD needed = 0;
  BOOL read = QueryServiceObjectSecurity(h, DACL_SECURITY_INFORMATION, buf.data(), buf.size() * 8, &needed);
  CloseServiceHandle(h);
  CloseServiceHandle(scm);
  ASSERT_TRUE(read) << GetLastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(buf.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  std::optional<DWORD> interactive;
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    if (IsWellKnownSid(&ace->SidStart, WinInteractiveSid)) interactive = ace->Mask;
  }
  if (!interactive && test::UnderWine()) GTEST_SKIP() << "Wine does not keep a service's access list";
  ASSERT_TRUE(interactive);
  EXPECT_EQ(*interactive, DWORD{0x2019d});  // CC LC SW RP LO CR RC
  EXPECT_EQ(dacl->AceCount, 4);
}

// 5 s, 5 s, then 30 s for every later failure; the count resets after a day.
TEST_F(ServiceManagerTest, SetsRecoveryActions) {
  auto created = manager_->Create(name_, config());
  ASSERT_TRUE(created) << created.error().message();
  Error recovery = (*created)->SetRecovery(RecoveryPolicy{{5s, 5s, 30s}, 86400s});
  ASSERT_FALSE(recovery) << recovery.message();
  RawService raw(name_);
  std::vector<std::uint64_t> buf(256);
  DWORD needed = 0;
  bool kept = QueryServiceConfig2W(raw.service, SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(buf.data()),
                                   buf.size() * 8, &needed);
  auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
  if ((!kept || fa->cActions == 0) && test::UnderWine()) GTEST_SKIP() << "Wine does not keep recovery actions";
  ASSERT_TRUE(kept) << GetLastError();
  EXPECT_EQ(fa->dwResetPeriod, 86400u);
  ASSERT_EQ(fa->cActions, 3u);
  DWORD delays[] = {5000, 5000, 30000};
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
  }
}

TEST_F(ServiceManagerTest, RunsOurDispatcherFromStartToStopAndDeletes) {
  auto created = manager_->Create(name_, config());
  ASSERT_TRUE(created) << created.error().message();
  auto& service = **created;

  Error started = service.Start();
  ASSERT_FALSE(started) << started.message();
  ASSERT_TRUE(eventually([&] { auto s = service.Query(); return s && *s == ServiceState::Running; }));
  EXPECT_EQ(journal(), "running\n");
  // What the app does: starting a running service is no error.
  EXPECT_FALSE(StartInstalledService(name_));

  ASSERT_FALSE(service.Stop());
  ASSERT_TRUE(eventually([&] { auto s = service.Query(); return s && *s == ServiceState::Stopped; }));
  EXPECT_EQ(journal(), "running\nstopping\n");
  {
    RawService raw(name_);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(raw.service, &status));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 3u);
  }

  // Started again the way the app starts it.
  ASSERT_FALSE(StartInstalledService(name_));
  ASSERT_TRUE(eventually([&] { auto s = service.Query(); return s && *s == ServiceState::Running; }));
  ASSERT_FALSE(service.Stop());
  ASSERT_TRUE(eventually([&] { auto s = service.Query(); return s && *s == ServiceState::Stopped; }));

  ASSERT_FALSE(service.Delete());
  created->reset();
  auto reopened = manager_->Open(name_);
  EXPECT_FALSE(reopened);
}

TEST_F(ServiceManagerTest, MissingServiceIsAnErrorWithTheSystemCode) {
  auto opened = manager_->Open(name_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ERROR_SERVICE_DOES_NOT_EXIST);
  Error start = StartInstalledService(name_);
  EXPECT_EQ(start.code(), ERROR_SERVICE_DOES_NOT_EXIST) << start.message();
}

TEST(ServiceHostTest, FailsAtOnceWhenTheManagerDidNotStartUs) {
  bool ran = false;
  auto code = RunService("OrvantaTest", [&](ServiceSession&) {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().code(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) << code.error().message();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orv::platform
