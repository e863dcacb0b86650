// install / uninstall over the fake service manager and profile store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fake_profile_store.h"
#include "fake_service_manager.h"
#include "log_capture.h"
#include "platform/sddl.h"
#include "service/install/service_setup.h"

using namespace orv;
using namespace std::chrono_literals;
using platform::ServiceState;
using ::testing::ElementsAre;

namespace {

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    auto store = std::make_unique<test::FakeProfileStore>();
    profiles_ = store.get();
    sys_.connect = [this] { return machine_.Connect(); };
    sys_.profiles = std::move(store);
    // A clock that only moves when the code under test sleeps.
    sys_.now = [this] { return now_; };
    sys_.sleep = [this](Clock::duration d) { now_ += d; };
  }

  test::FakeServiceRecord& service() { return machine_.services.at("Orvanta"); }
  bool installed() const { return machine_.services.count("Orvanta") > 0; }

  test::FakeMachine machine_;
  test::FakeProfileStore* profiles_;
  service::SystemAccess sys_;
  Clock::time_point now_{};
  test::LogCapture log_;
};

TEST_F(InstallTest, FreshInstallRegistersSecuresAndStarts) {
  ASSERT_FALSE(service::install(sys_, "/opt/Orvanta App/service"));

  const auto& s = service();
  EXPECT_EQ(s.config.program_path, "/opt/Orvanta App/service");
  EXPECT_EQ(s.config.display_name, "Orvanta 加速服务");
  EXPECT_EQ(s.config.description, "Orvanta 一键加速的后台服务，负责建立和断开加速连接。");
  EXPECT_EQ(s.config.start_type, platform::StartType::Automatic);
  EXPECT_EQ(s.recovery.restart_delays, (std::vector<std::chrono::seconds>{5s, 5s, 30s}));
  EXPECT_EQ(s.recovery.reset_after, 86400s);
  EXPECT_EQ(s.starts, 1);

  // Interactive users may start the service, never stop, change or delete it.
  const platform::AccessEntry* users = nullptr;
  for (const auto& e : s.access) {
    if (e.trustee == "IU") users = &e;
  }
  ASSERT_NE(users, nullptr);
  EXPECT_TRUE(users->rights & platform::service_rights::kStart);
  EXPECT_FALSE(users->rights & (platform::service_rights::kStop | platform::service_rights::kChangeConfig |
                                platform::service_rights::kDelete));
  EXPECT_EQ(s.access.size(), 4u);
  EXPECT_THAT(log_.lines(), ElementsAre("已安装并启动"));
}

TEST_F(InstallTest, SecondInstallUpdatesAndReappliesWithoutRestart) {
  ASSERT_FALSE(service::install(sys_, "/opt/orvanta/v1/service"));
  service().account = "kept by the update";
  ASSERT_FALSE(service::install(sys_, "/opt/orvanta/v2/service"));

  const auto& s = service();
  EXPECT_EQ(s.config.program_path, "/opt/orvanta/v2/service");
  EXPECT_EQ(s.account, "kept by the update");
  EXPECT_EQ(s.config_changes, 1);
  EXPECT_EQ(s.access_sets, 2);
  EXPECT_EQ(s.recovery_sets, 2);
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(s.stops, 0);
  EXPECT_THAT(log_.lines(), ElementsAre("已安装并启动", "已安装（服务已在运行）"));
}

TEST_F(InstallTest, InstallOverStoppedServiceUpdatesAndStartsIt) {
  machine_.Install("Orvanta", ServiceState::Stopped);
  ASSERT_FALSE(service::install(sys_, "/opt/orvanta/service"));
  EXPECT_EQ(service().config.display_name, "Orvanta 加速服务");
  EXPECT_EQ(service().config.start_type, platform::StartType::Automatic);
  EXPECT_EQ(service().starts, 1);
  EXPECT_THAT(log_.lines(), ElementsAre("已安装并启动"));
}

TEST_F(InstallTest, WithoutAdministratorBothCommandsExitWithStatusOne) {
  machine_.admin = false;
  EXPECT_EQ(service::must(service::install(sys_, "/opt/orvanta/service")), 1);
  EXPECT_EQ(service::must(service::uninstall(sys_)), 1);
  EXPECT_FALSE(installed());
  EXPECT_EQ(profiles_->driver_removals, 0);
  EXPECT_THAT(log_.lines(), ElementsAre("连接服务管理器（需要管理员）：Access is denied.",
                                        "连接服务管理器（需要管理员）：Access is denied."));
}

// Which failures end the install with which text, and which are shrugged off.
TEST_F(InstallTest, StepFailures) {
  struct Case {
    const char* name;
    Error test::FakeFailures::*knob;
    bool existing;
    const char* want;  // nullptr: install still succeeds
  };
  const Case cases[] = {
      {"create", &test::FakeFailures::create, false, "create failed"},
      {"read config", &test::FakeFailures::read_config, true, "read config failed"},
      {"change config", &test::FakeFailures::change_config, true, "change config failed"},
      {"set access", &test::FakeFailures::set_access, false, "设置服务权限：set access failed"},
      {"start", &test::FakeFailures::start, false, "start failed"},
      {"set recovery", &test::FakeFailures::set_recovery, false, nullptr},
      {"query", &test::FakeFailures::query, true, nullptr},  // a failed query counts as stopped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_ = test::FakeMachine{};
    if (c.existing) machine_.Install("Orvanta", ServiceState::Running);
    machine_.fail.*c.knob = Error::New(std::string(c.name) + " failed");
    Error err = service::install(sys_, "/opt/orvanta/service");
    if (c.want) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.want);
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

TEST_F(InstallTest, UninstallWhenNotInstalledCleansNothing) {
  profiles_->Profile("{P1}", "Orvanta");
  EXPECT_EQ(service::must(service::uninstall(sys_)), 0);
  EXPECT_EQ(profiles_->driver_removals, 0);
  EXPECT_TRUE(profiles_->Has(test::ProfileKey("{P1}")));
  EXPECT_THAT(log_.lines(), ElementsAre("服务不存在"));
}

TEST_F(InstallTest, UninstallStopsDeletesAndCleans) {
  machine_.Install("Orvanta", ServiceState::Running).queries_until_stopped = 2;
  profiles_->Profile("{P1}", "Orvanta");

  ASSERT_FALSE(service::uninstall(sys_));
  EXPECT_FALSE(installed());
  EXPECT_EQ(now_ - Clock::time_point{}, 600ms);  // two polls saw it still stopping
  EXPECT_FALSE(profiles_->Has(test::ProfileKey("{P1}")));
  EXPECT_THAT(log_.lines(), ElementsAre("已删除", "已删除 Wintun 驱动", "已删除 1 条网络记录"));
}

TEST_F(InstallTest, ServiceThatNeverStopsIsDeletedAfterTheWait) {
  auto& s = machine_.Install("Orvanta", ServiceState::Running);
  s.ignores_stop = true;

  ASSERT_FALSE(service::uninstall(sys_));
  EXPECT_FALSE(installed());
  auto waited = now_ - Clock::time_point{};
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 20s + 300ms);
  EXPECT_EQ(log_.lines().front(), "已删除");
}

TEST_F(InstallTest, UninstallDeleteFailureIsReturnedAndNothingIsCleaned) {
  machine_.Install("Orvanta", ServiceState::Stopped);
  machine_.fail.remove = Error::New("The service has been marked for deletion.");
  profiles_->Profile("{P1}", "Orvanta");

  EXPECT_EQ(service::must(service::uninstall(sys_)), 1);
  EXPECT_EQ(profiles_->driver_removals, 0);
  EXPECT_TRUE(profiles_->Has(test::ProfileKey("{P1}")));
  EXPECT_THAT(log_.lines(), ElementsAre("The service has been marked for deletion."));
}

TEST(SddlTest, ReadsAccessListsAndRefusesWhatItCannotRead) {
  auto sd = platform::ParseSddl("O:BAG:SYD:PAI(A;;CCLCSWRPLOCRRC;;;IU)(D;;0x20;;;S-1-5-21-1-2-3)");
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_EQ(sd->owner, "BA");
  EXPECT_EQ(sd->group, "SY");
  ASSERT_TRUE(sd->dacl);
  ASSERT_EQ(sd->dacl->size(), 2u);
  EXPECT_EQ((*sd->dacl)[0].rights, 0x2019du);
  EXPECT_FALSE((*sd->dacl)[1].allow);
  EXPECT_EQ((*sd->dacl)[1].trustee, "S-1-5-21-1-2-3");
  EXPECT_EQ((*sd->dacl)[1].rights, 0x20u);

  auto no_list = platform::ParseSddl("D:NO_ACCESS_CONTROL");
  ASSERT_TRUE(no_list);
  EXPECT_FALSE(no_list->dacl);

  for (const char* bad : {"", "D:(A;;CCXX;;;IU)", "D:(A;;CC;;;XX)", "D:(A;;CC;;IU)", "D:(OA;;CC;;;IU)",
                          "D:(A;;CC;;;IU", "Q:BA", "D:(A;;CC;;;IU)D:(A;;CC;;;IU)"}) {
    EXPECT_FALSE(platform::ParseSddl(bad)) << bad;
  }
}

// What a backend hands to the system reads back as the same list.
TEST(SddlTest, FormattedAccessListReadsBackTheSame) {
  platform::AccessList list = {{true, "IU", 0x2019d}, {false, "S-1-5-21-1-2-3", 0x20}, {true, "BA", 0xF01FF}};
  std::string text = platform::FormatAccessList(list);
  EXPECT_EQ(text, "D:(A;;0x2019d;;;IU)(D;;0x20;;;S-1-5-21-1-2-3)(A;;0xf01ff;;;BA)");
  auto back = platform::ParseSddl(text);
  ASSERT_TRUE(back && back->dacl);
  ASSERT_EQ(back->dacl->size(), 3u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ((*back->dacl)[i].allow, list[i].allow);
    EXPECT_EQ((*back->dacl)[i].trustee, list[i].trustee);
    EXPECT_EQ((*back->dacl)[i].rights, list[i].rights);
  }
}

}  // namespace
