// Small helpers of the Windows tests: a private temporary folder, the folder of
// the test programs, environment changes undone at the end of a test, and
// starting a helper program and waiting for its exit code.
#pragma once

#include <windows.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orv::wintest {

// The folder of the running test program, where the helper programs lie too.
inline std::filesystem::path ProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n)).parent_path();
}

// A fresh folder under the user's temporary folder, removed with its contents.
class TempFolder {
 public:
  explicit TempFolder(const std::wstring& tag) {
    path_ = std::filesystem::temp_directory_path() /
            (L"orv-" + tag + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(::GetTickCount64()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) a variable for the life of the object, in the
// C runtime's copy (getenv) and the system's (GetEnvironmentVariableW) alike. An
// empty value exists only for the system: the runtime cannot hold one.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t old[32767];
    DWORD n = ::GetEnvironmentVariableW(name, old, 32767);
    if (n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(old, n);
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::wstring>& value) {
    _wputenv((name_ + L"=" + value.value_or(L"")).c_str());  // "NAME=" removes it
    if (value && value->empty()) ::SetEnvironmentVariableW(name_.c_str(), L"");
  }

  std::wstring name_;
  std::optional<std::wstring> old_;
};

// Runs `program` (a file in ProgramFolder) with `args` and returns its exit code,
// or -1 when it could not start or did not end within `limit_ms`.
inline int RunHelper(const std::wstring& program, const std::wstring& args, DWORD limit_ms = 20000) {
  std::wstring exe = (ProgramFolder() / program).wstring();
  std::wstring line = L"\"" + exe + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return -1;
  }
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(pi.hProcess, limit_ms) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(pi.hProcess, &code);
  } else {
    ::TerminateProcess(pi.hProcess, 1);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace orv::wintest
