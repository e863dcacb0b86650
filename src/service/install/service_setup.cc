#include "service/install/service_setup.h"

#include <chrono>

#include "base/logger.h"
#include "build_settings.h"
#include "platform/sddl.h"
#include "service/install/system_cleanup.h"

namespace orv::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;

constexpr const char* kDisplayName = "Orvanta 加速服务";
constexpr const char* kDescription = "Orvanta 一键加速的后台服务，负责建立和断开加速连接。";

// System and administrators keep full control; interactive users may start the
// service and read its state, but not stop, change or delete it.
constexpr const char* kServiceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWRPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

constexpr auto kStopWait = 20s;
constexpr auto kStopPoll = 300ms;

platform::ServiceConfig registration(const std::string& program_path) {
  return platform::ServiceConfig{
      .program_path = program_path,
      .display_name = kDisplayName,
      .description = kDescription,
      .start_type = platform::StartType::Automatic,
  };
}

platform::RecoveryPolicy recovery() {
  return platform::RecoveryPolicy{.restart_delays = {5s, 5s, 30s}, .reset_after = 86400s};
}

// An existing registration is read first (a failure to read is returned) and
// then updated; ChangeConfig leaves the settings it does not own untouched.
Result<std::unique_ptr<platform::Service>> createOrUpdate(platform::ServiceManager& manager,
                                                          const platform::ServiceConfig& wanted) {
  auto opened = manager.Open(settings::kServiceName);
  if (!opened) return manager.Create(settings::kServiceName, wanted);
  auto service = std::move(*opened);
  if (auto current = service->Config(); !current) return current.error();
  if (Error err = service->ChangeConfig(wanted)) return err;
  return service;
}

Error secure(platform::Service& service) {
  auto descriptor = platform::ParseSddl(kServiceSddl);
  if (!descriptor) return descriptor.error();
  if (!descriptor->dacl) return Error::New("security descriptor has no access list");
  if (Error err = service.SetAccessList(*descriptor->dacl)) {
    return Error::Wrap("设置服务权限：" + err.message(), err);
  }
  return {};
}

}  // namespace

Error install(SystemAccess& sys, const std::string& program_path) {
  auto manager = connectManager(sys);
  if (!manager) return manager.error();
  auto service = createOrUpdate(**manager, registration(program_path));
  if (!service) return service.error();
  if (Error err = secure(**service)) return err;
  // Without restarts the service still works; a failure here is not worth failing the install.
  (void)(*service)->SetRecovery(recovery());

  auto state = (*service)->Query();
  if (!state || *state == ServiceState::Stopped) {
    if (Error err = (*service)->Start()) return err;
    log::Print("已安装并启动");
  } else {
    // A running service keeps running; an updated program takes effect at its next start.
    log::Print("已安装（服务已在运行）");
  }
  return {};
}

Result<std::unique_ptr<platform::ServiceManager>> connectManager(SystemAccess& sys) {
  auto manager = sys.connect();
  if (!manager) return Error::Wrap("连接服务管理器（需要管理员）：" + manager.error().message(), manager.error());
  return manager;
}

bool stopAndWait(SystemAccess& sys, platform::Service& service) {
  auto state = service.Query();
  if (!state) return false;
  if (*state == ServiceState::Stopped) return true;
  (void)service.Stop();
  auto until = sys.now() + kStopWait;
  while (sys.now() < until) {
    state = service.Query();
    if (!state) return false;
    if (*state == ServiceState::Stopped) return true;
    sys.sleep(kStopPoll);
  }
  return false;
}

Error uninstall(SystemAccess& sys) {
  auto manager = connectManager(sys);
  if (!manager) return manager.error();
  auto opened = (*manager)->Open(settings::kServiceName);
  if (!opened) {
    log::Print("服务不存在");
    return {};
  }
  auto& service = **opened;
  // A service that will not stop is deleted anyway after the wait; the manager
  // removes it once it is gone.
  (void)stopAndWait(sys, service);
  if (Error err = service.Delete()) return err;
  log::Print("已删除");
  cleanupSystem(*sys.profiles);
  return {};
}

int must(const Error& err) {
  if (!err) return 0;
  log::Print(err.message());
  return 1;
}

}  // namespace orv::service
