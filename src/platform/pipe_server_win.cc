#include "platform/pipe_server_win.h"

#include <memory>

#include "base/wide.h"
#include "base/windows_error.h"
#include "build_settings.h"
#include "platform/win_handle.h"

namespace orv::platform {

namespace {

struct ScClose {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScClose>;

enum class TokenAnswer { System, Other, Unreadable };

TokenAnswer tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return TokenAnswer::Unreadable;
  WinHandle token(raw);
  alignas(TOKEN_USER) BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD len = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &len)) return TokenAnswer::Unreadable;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf);
  return IsWellKnownSid(user->User.Sid, WinLocalSystemSid) ? TokenAnswer::System : TokenAnswer::Other;
}

// Whether `pid` is the running process of our service and the service's
// account is LocalSystem; both rights (query status and config) are what the
// service manager gives every authenticated user.
bool isOurLocalSystemService(DWORD pid) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return false;
  ScHandle s(OpenServiceW(scm.get(), Widen(settings::kServiceName).c_str(),
                          SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!s) return false;
  SERVICE_STATUS_PROCESS status{};
  DWORD need = 0;
  if (!QueryServiceStatusEx(s.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &need) ||
      status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId != pid) {
    return false;
  }
  alignas(QUERY_SERVICE_CONFIGW) BYTE buf[8192];
  if (!QueryServiceConfigW(s.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf), sizeof buf, &need)) return false;
  const wchar_t* account = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf)->lpServiceStartName;
  // The service manager keeps the account as written at creation: null or "LocalSystem".
  return account == nullptr || lstrcmpiW(account, L"LocalSystem") == 0;
}

}  // namespace

Result<PipeServer> NamedPipeServer(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return LastWindowsError("pipe server process");
  WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  TokenAnswer answer = process ? tokenUser(process.get()) : TokenAnswer::Unreadable;
  bool system = answer == TokenAnswer::System ||
                (answer == TokenAnswer::Unreadable && isOurLocalSystemService(pid));
  return PipeServer{pid, system};
}

}  // namespace orv::platform
