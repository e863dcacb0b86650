// Processes are matched by file identity (volume and file index), not by path
// text: short names, case and other spellings of the folder all match, and an
// app.exe of some other folder never does.
#include <windows.h>
#include <tlhelp32.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/wide.h"
#include "base/windows_error.h"
#include "installer/program_stop.h"
#include "platform/win_handle.h"

namespace orv::installer {
namespace {

using platform::WinHandle;

// A terminated process is gone within moments; longer means it is stuck.
constexpr DWORD kTerminateWaitMs = 10'000;

struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileId(const std::wstring& path) {
  WinHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::wstring_view fileName(std::wstring_view path) {
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

bool sameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::optional<FileId> imageId(HANDLE process) {
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process, 0, image.data(), &size)) return std::nullopt;
  image.resize(size);
  return fileId(image);
}

// The processes running the file `target` (whose name is `name`), opened to be
// waited on and ended. One we may not open is skipped: if it runs our program,
// replacing the file fails later and says so.
Result<std::vector<WinHandle>> processesOf(const FileId& target, std::wstring_view name) {
  WinHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return LastWindowsError("CreateToolhelp32Snapshot");
  std::vector<WinHandle> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId() || !sameNameIgnoringCase(entry.szExeFile, name)) continue;
    WinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                    entry.th32ProcessID));
    if (!process) continue;
    if (imageId(process.get()) == target) found.push_back(std::move(process));
  }
  return found;
}

// A LocalSystem service's process grants administrators only some rights;
// waiting on it and ending it may need the debug privilege, which an elevated
// administrator holds but has not enabled. Without it we get as far as the
// system lets us.
void enableDebugPrivilege() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw)) return;
  WinHandle token(raw);
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &wanted.Privileges[0].Luid)) return;
  ::AdjustTokenPrivileges(token.get(), FALSE, &wanted, 0, nullptr, nullptr);
}

DWORD millisecondsLeft(ULONGLONG deadline) {
  ULONGLONG now = ::GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

}  // namespace

Result<int> StopProgram(const std::string& path, std::chrono::milliseconds grace) {
  const std::wstring wpath = Widen(path);
  auto target = fileId(wpath);
  if (!target) return 0;
  enableDebugPrivilege();
  auto processes = processesOf(*target, fileName(wpath));
  if (!processes) return processes.error();

  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(grace.count());
  for (auto& process : *processes) {
    if (::WaitForSingleObject(process.get(), millisecondsLeft(deadline)) == WAIT_OBJECT_0) continue;
    // Already ending is as good as ended: the wait below settles it.
    if (!::TerminateProcess(process.get(), 1) && ::GetLastError() != ERROR_ACCESS_DENIED) {
      return LastWindowsError("结束进程 " + std::to_string(::GetProcessId(process.get())));
    }
  }
  for (auto& process : *processes) {
    if (::WaitForSingleObject(process.get(), kTerminateWaitMs) != WAIT_OBJECT_0) {
      return Error::New("进程 " + std::to_string(::GetProcessId(process.get())) + " 未能结束（" + path + "）");
    }
  }
  return static_cast<int>(processes->size());
}

}  // namespace orv::installer
