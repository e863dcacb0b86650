// The service control manager: services of our own process type, run as
// LocalSystem, with normal error control.
#include <windows.h>

#include <sddl.h>

#include <utility>
#include <vector>

#include "platform/service_manager.h"
#include "base/wide.h"
#include "base/windows_error.h"

namespace orv::platform {
namespace {

// The manager refuses a start with "database locked" while it is starting
// other services (at boot, or just after another install); that passes, so
// the start is tried again for a while before it counts as a failure.
constexpr DWORD kLockedRetryMs = 250;
constexpr int kLockedTries = 120;  // 30 s

// StartServiceW, retried while the database is locked; GetLastError() holds
// the last failure's code.
bool startWhenUnlocked(SC_HANDLE service) {
  for (int i = 0;; ++i) {
    if (StartServiceW(service, 0, nullptr)) return true;
    if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED || i + 1 == kLockedTries) return false;
    Sleep(kLockedRetryMs);
  }
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle& operator=(ScHandle&&) = delete;
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// The program path as the manager runs it: quoted when it has a space or a
// tab, so the manager cannot take a prefix of it for the program.
std::wstring commandLine(const std::string& path) {
  std::wstring wide = Widen(path);
  if (wide.find_first_of(L" \t") == std::wstring::npos) return wide;
  return L"\"" + wide + L"\"";
}

std::string programPath(std::wstring_view commandLine) {
  if (commandLine.size() >= 2 && commandLine.front() == L'"') {
    auto close = commandLine.find(L'"', 1);
    return Narrow(commandLine.substr(1, close == std::wstring_view::npos ? close : close - 1));
  }
  return Narrow(commandLine);
}

DWORD startTypeCode(StartType t) { return t == StartType::Automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START; }

Result<ServiceState> stateOf(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return ServiceState::Stopped;
    case SERVICE_START_PENDING: return ServiceState::StartPending;
    case SERVICE_STOP_PENDING: return ServiceState::StopPending;
    case SERVICE_RUNNING: return ServiceState::Running;
    case SERVICE_CONTINUE_PENDING: return ServiceState::ContinuePending;
    case SERVICE_PAUSE_PENDING: return ServiceState::PausePending;
    case SERVICE_PAUSED: return ServiceState::Paused;
    default: return Error::New("unknown service state " + std::to_string(state));
  }
}

// Calls a Query* function that reports the size it needs, growing the buffer
// until the answer fits.
template <class Query>
Result<std::vector<std::uint64_t>> queryGrowing(const std::string& what, Query query) {
  std::vector<std::uint64_t> buf(64);  // 8-byte units keep the structures aligned
  for (;;) {
    DWORD needed = 0;
    DWORD bytes = static_cast<DWORD>(buf.size() * sizeof buf[0]);
    if (query(reinterpret_cast<BYTE*>(buf.data()), bytes, &needed)) return buf;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return LastWindowsError(what);
    buf.resize(needed / sizeof buf[0] + 1);
  }
}

Error setDescription(SC_HANDLE h, const std::string& description) {
  std::wstring text = Widen(description);
  SERVICE_DESCRIPTIONW d{text.data()};
  if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &d)) return LastWindowsError("set service description");
  return {};
}

class ScmService : public Service {
 public:
  ScmService(ScHandle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}

  Result<ServiceConfig> Config() override {
    auto config = queryGrowing("query service config " + name_, [&](BYTE* b, DWORD n, DWORD* need) {
      return QueryServiceConfigW(h_.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), n, need);
    });
    if (!config) return config.error();
    auto description = queryGrowing("query service description " + name_, [&](BYTE* b, DWORD n, DWORD* need) {
      return QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_DESCRIPTION, b, n, need);
    });
    if (!description) return description.error();
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config->data());
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description->data());
    return ServiceConfig{
        .program_path = programPath(c->lpBinaryPathName ? c->lpBinaryPathName : L""),
        .display_name = Narrow(c->lpDisplayName ? c->lpDisplayName : L""),
        .description = Narrow(d->lpDescription ? d->lpDescription : L""),
        .start_type = c->dwStartType == SERVICE_AUTO_START ? StartType::Automatic : StartType::Manual,
    };
  }

  Error ChangeConfig(const ServiceConfig& config) override {
    std::wstring path = commandLine(config.program_path);
    std::wstring display = Widen(config.display_name);
    // SERVICE_NO_CHANGE and null leave the type, group, dependencies and account alone.
    if (!ChangeServiceConfigW(h_.get(), SERVICE_NO_CHANGE, startTypeCode(config.start_type), SERVICE_ERROR_NORMAL,
                              path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str())) {
      return LastWindowsError("change service config");
    }
    return setDescription(h_.get(), config.description);
  }

  Error SetAccessList(const AccessList& list) override {
    std::wstring sddl = Widen(FormatAccessList(list));
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return LastWindowsError("service security descriptor");
    }
    BOOL ok = SetServiceObjectSecurity(h_.get(), DACL_SECURITY_INFORMATION, sd);
    Error err = ok ? Error() : LastWindowsError("set service security");
    LocalFree(sd);
    return err;
  }

  Error SetRecovery(const RecoveryPolicy& policy) override {
    std::vector<SC_ACTION> actions;
    for (auto delay : policy.restart_delays) {
      actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(delay.count() * 1000)});
    }
    // The manager repeats the last action for every later failure.
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(policy.reset_after.count());
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return LastWindowsError("set service recovery");
    }
    return {};
  }

  Error Start() override {
    if (!startWhenUnlocked(h_.get())) return LastWindowsError("start service " + name_);
    return {};
  }

  Error Stop() override {
    SERVICE_STATUS status{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &status)) return LastWindowsError("stop service " + name_);
    return {};
  }

  Result<ServiceState> Query() override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(h_.get(), &status)) return LastWindowsError("query service " + name_);
    return stateOf(status.dwCurrentState);
  }

  Error Delete() override {
    if (!DeleteService(h_.get())) return LastWindowsError("delete service " + name_);
    return {};
  }

 private:
  ScHandle h_;
  std::string name_;
};

class Scm : public ServiceManager {
 public:
  explicit Scm(ScHandle h) : h_(std::move(h)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    ScHandle s(OpenServiceW(h_.get(), Widen(name).c_str(), SERVICE_ALL_ACCESS));
    if (!s) return LastWindowsError("open service " + std::string(name));
    return std::unique_ptr<Service>(std::make_unique<ScmService>(std::move(s), std::string(name)));
  }

  Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& config) override {
    std::wstring path = commandLine(config.program_path);
    std::wstring display = Widen(config.display_name);
    // No account name and no password: LocalSystem.
    ScHandle s(CreateServiceW(h_.get(), Widen(name).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, startTypeCode(config.start_type), SERVICE_ERROR_NORMAL,
                              path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!s) return LastWindowsError("create service " + std::string(name));
    if (!config.description.empty()) {
      if (Error err = setDescription(s.get(), config.description)) return err;
    }
    return std::unique_ptr<Service>(std::make_unique<ScmService>(std::move(s), std::string(name)));
  }

 private:
  ScHandle h_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  ScHandle h(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!h) return LastWindowsError("connect to the service manager");
  return std::unique_ptr<ServiceManager>(std::make_unique<Scm>(std::move(h)));
}

Error StartInstalledService(std::string_view name) {
  // Only the rights the service's access list gives an ordinary user.
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return LastWindowsError("connect to the service manager");
  ScHandle s(OpenServiceW(scm.get(), Widen(name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
  if (!s) return LastWindowsError("open service " + std::string(name));
  if (!startWhenUnlocked(s.get()) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return LastWindowsError("start service " + std::string(name));
  }
  return {};
}

}  // namespace orv::platform
