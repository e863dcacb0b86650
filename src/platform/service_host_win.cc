// The service control manager's side of a service process: the dispatcher
// runs ServiceMain on a thread of its own; the handler queues Stop and
// Shutdown for NextControl and answers Interrogate with the current state.
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/service_control_win.h"
#include "platform/service_host.h"
#include "base/wide.h"
#include "base/windows_error.h"

namespace orv::platform {
namespace {

constexpr DWORD kPendingHintMs = 30000;

class ScmSession : public ServiceSession {
 public:
  Error Register(const std::wstring& name) {
    handle_ = RegisterServiceCtrlHandlerExW(name.c_str(), &ScmSession::handler, this);
    if (handle_ == nullptr) return LastWindowsError("register service control handler");
    return {};
  }

  void ReportStartPending() override { report(SERVICE_START_PENDING, 0); }
  void ReportRunning() override {
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT);
  }
  void ReportStopPending() override { report(SERVICE_STOP_PENDING, 0); }

  ServiceControl NextControl() override {
    std::unique_lock lock(mu_);
    controlArrived_.wait(lock, [&] { return !controls_.empty(); });
    ServiceControl c = controls_.front();
    controls_.pop_front();
    return c;
  }

  // Zero is a plain success; any other code is reported as service-specific,
  // which the manager records as the service's exit code.
  void ReportStopped(int exitCode) {
    std::lock_guard lock(mu_);
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = 0;
    status_.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
    SetServiceStatus(handle_, &status_);
  }

 private:
  void report(DWORD state, DWORD accepted) {
    std::lock_guard lock(mu_);
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = accepted;
    status_.dwCheckPoint = pending ? ++checkPoint_ : 0;
    status_.dwWaitHint = pending ? kPendingHintMs : 0;
    SetServiceStatus(handle_, &status_);
  }

  static DWORD WINAPI handler(DWORD control, DWORD eventType, void*, void* context) {
    auto* self = static_cast<ScmSession*>(context);
    if (control == SERVICE_CONTROL_INTERROGATE) {
      std::lock_guard lock(self->mu_);
      SetServiceStatus(self->handle_, &self->status_);
      return NO_ERROR;
    }
    auto c = ServiceControlOf(control, eventType);
    // Power events other than a resume are answered and let be.
    if (!c) return control == SERVICE_CONTROL_POWEREVENT ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
    self->push(*c);
    return NO_ERROR;
  }

  void push(ServiceControl c) {
    {
      std::lock_guard lock(mu_);
      controls_.push_back(c);
    }
    controlArrived_.notify_one();
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;  // set once in Register, before any control
  std::mutex mu_;
  SERVICE_STATUS status_{SERVICE_WIN32_OWN_PROCESS, 0, 0, NO_ERROR, 0, 0, 0};  // guarded by mu_
  DWORD checkPoint_ = 0;                                                      // guarded by mu_
  std::deque<ServiceControl> controls_;                                       // guarded by mu_
  std::condition_variable controlArrived_;
};

// ServiceMain takes no context: what it runs is handed over here. Written
// before the dispatcher starts and read on its thread, which the dispatcher
// starts afterwards.
struct Run {
  std::wstring name;
  const std::function<int(ServiceSession&)>* execute = nullptr;
  Result<int> outcome = Error::New("service main did not run");
};
Run* currentRun = nullptr;

void WINAPI serviceMain(DWORD, wchar_t**) {
  Run& run = *currentRun;
  ScmSession session;
  if (Error err = session.Register(run.name)) {
    run.outcome = err;
    return;
  }
  int code = (*run.execute)(session);
  run.outcome = code;
  session.ReportStopped(code);
}

}  // namespace

std::optional<ServiceControl> ServiceControlOf(unsigned long control, unsigned long eventType) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return ServiceControl::Stop;
    case SERVICE_CONTROL_SHUTDOWN:
      return ServiceControl::Shutdown;
    case SERVICE_CONTROL_POWEREVENT:
      // The resume every wake reports, with or without a user at the machine.
      if (eventType == PBT_APMRESUMEAUTOMATIC) return ServiceControl::PowerResume;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Result<int> RunService(const std::string& name, const std::function<int(ServiceSession&)>& execute) {
  Run run{Widen(name), &execute};
  currentRun = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), &serviceMain}, {nullptr, nullptr}};
  // Fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) in a process that
  // the manager did not start; otherwise returns once the service has stopped.
  BOOL ok = StartServiceCtrlDispatcherW(table);
  currentRun = nullptr;
  if (!ok) return LastWindowsError("service " + name);
  return run.outcome;
}

}  // namespace orv::platform
