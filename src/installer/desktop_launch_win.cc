// The desktop's shell window belongs to the Explorer of the logged-on user, whose
// token is that user's unelevated one while this process runs elevated. (When
// another administrator's password elevated us, opening that token needs rights
// only real Windows can confirm: docs/windows.md, "Installer".)
#include <windows.h>
#include <userenv.h>

#include "base/wide.h"
#include "base/windows_error.h"
#include "installer/desktop_launch.h"
#include "platform/win_handle.h"

namespace orv::installer {
namespace {

using platform::WinHandle;

Result<WinHandle> primaryTokenOf(DWORD process_id) {
  WinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return LastWindowsError("OpenProcess " + std::to_string(process_id));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_DUPLICATE, &raw)) return LastWindowsError("OpenProcessToken");
  WinHandle token(raw);
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(token.get(),
                          TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_ADJUST_DEFAULT |
                              TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
    return LastWindowsError("DuplicateTokenEx");
  }
  return WinHandle(primary);
}

}  // namespace

Error LaunchAsDesktopUser(const std::string& path) {
  HWND shell = ::GetShellWindow();
  if (shell == nullptr) return Error::New("没有桌面外壳窗口（资源管理器未运行），未启动 " + path);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(shell, &pid);
  if (pid == 0) return LastWindowsError("GetWindowThreadProcessId");
  return LaunchAsUserOf(pid, path);
}

Error LaunchAsUserOf(unsigned long process_id, const std::string& path) {
  auto token = primaryTokenOf(process_id);
  if (!token) return token.error();
  // The user's own variables (LOCALAPPDATA above all), not the elevated ones.
  void* environment = nullptr;
  if (!::CreateEnvironmentBlock(&environment, token->get(), FALSE)) {
    return LastWindowsError("CreateEnvironmentBlock");
  }
  const std::wstring program = Widen(path);
  std::wstring folder = program.substr(0, program.find_last_of(L"\\/") + 1);
  std::wstring command_line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  BOOL ok = ::CreateProcessWithTokenW(token->get(), 0, program.c_str(), command_line.data(),
                                      CREATE_UNICODE_ENVIRONMENT, environment,
                                      folder.empty() ? nullptr : folder.c_str(), &startup, &started);
  DWORD error = ::GetLastError();
  ::DestroyEnvironmentBlock(environment);
  if (!ok) return WindowsError(error, "CreateProcessWithTokenW " + path);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

}  // namespace orv::installer
