// The mutex lives in the session's namespace ("Local\"), so each logged-on user has
// their own copy; pipe names are machine-wide, so the pipe carries the session id.
#include <windows.h>

#include <chrono>
#include <thread>

#include "base/wide.h"
#include "base/windows_error.h"
#include "shell/core/single_instance.h"

namespace orv::shell {

struct InstanceLock::Held {
  HANDLE mutex = nullptr;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;  // manual-reset; set when the lock goes away
  std::thread server;
};

namespace {

constexpr char kShowLine[] = "show\n";
// A later copy may start while the first is between taking the mutex and listening.
constexpr int kConnectTries = 40;
constexpr DWORD kConnectRetryEveryMs = 50;

std::wstring pipeName(const std::string& id) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + Widen(id) + L"." + std::to_wstring(session);
}

bool tellShow(const std::wstring& name) {
  // The user just started this copy, so it may bring a window to the front; it
  // lends that to the first copy, whose window is the one to come forward.
  ::AllowSetForegroundWindow(ASFW_ANY);
  for (int i = 0; i < kConnectTries; ++i) {
    // Identification only: whoever holds the pipe may not act as us.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      bool ok = ::WriteFile(h, kShowLine, sizeof(kShowLine) - 1, &written, nullptr) != FALSE;
      ::CloseHandle(h);
      return ok;
    }
    if (::GetLastError() == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), kConnectRetryEveryMs);
    } else {
      ::Sleep(kConnectRetryEveryMs);
    }
  }
  return false;
}

// Waits for the next copy to connect; false once `stop` is set or the pipe fails.
bool awaitClient(HANDLE pipe, HANDLE stop, OVERLAPPED& ov) {
  ::ResetEvent(ov.hEvent);
  if (::ConnectNamedPipe(pipe, &ov)) return true;
  // A copy that connected before we asked is still there (PIPE_CONNECTED) or has
  // already gone (NO_DATA); either way it asked to be shown.
  DWORD err = ::GetLastError();
  if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) return true;
  if (err != ERROR_IO_PENDING) return false;
  HANDLE waits[2] = {stop, ov.hEvent};
  DWORD done = 0;
  if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
    ::CancelIoEx(pipe, &ov);
    ::GetOverlappedResult(pipe, &ov, &done, TRUE);  // the system is done with `ov`
    return false;
  }
  return ::GetOverlappedResult(pipe, &ov, &done, FALSE) || ::GetLastError() == ERROR_NO_DATA;
}

}  // namespace

Result<std::string> RuntimeDir() {
  wchar_t path[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, path);
  if (n == 0 || n > MAX_PATH) return WindowsError(::GetLastError(), "GetTempPathW");
  std::wstring dir(path, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return Narrow(dir);
}

Result<std::unique_ptr<InstanceLock>> ClaimInstance(const std::string&, const std::string& id) {
  const std::wstring mutex_name = L"Local\\" + Widen(id);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (mutex == nullptr) return WindowsError(::GetLastError(), "CreateMutexW " + id);
  const std::wstring pipe_name = pipeName(id);
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    tellShow(pipe_name);
    return std::unique_ptr<InstanceLock>();
  }

  auto held = std::make_unique<InstanceLock::Held>();
  held->mutex = mutex;
  // One instance is enough: copies start one at a time, and a busy pipe is retried.
  held->pipe = ::CreateNamedPipeW(pipe_name.c_str(),
                                  PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64, 0, nullptr);
  if (held->pipe == INVALID_HANDLE_VALUE) {
    Error err = WindowsError(::GetLastError(), "CreateNamedPipeW " + Narrow(pipe_name));
    ::CloseHandle(mutex);
    return err;
  }
  held->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (held->stop == nullptr) {
    Error err = WindowsError(::GetLastError(), "CreateEventW");
    ::CloseHandle(held->pipe);
    ::CloseHandle(mutex);
    return err;
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(held)));
}

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

void InstanceLock::ServeShowRequests(std::function<void()> on_show) {
  Held* h = held_.get();
  h->server = std::thread([h, on_show = std::move(on_show)] {
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) return;
    while (awaitClient(h->pipe, h->stop, ov)) {
      // Whatever the later copy sent, its start means "show".
      ::DisconnectNamedPipe(h->pipe);
      if (::WaitForSingleObject(h->stop, 0) == WAIT_OBJECT_0) break;
      on_show();
    }
    ::CloseHandle(ov.hEvent);
  });
}

InstanceLock::~InstanceLock() {
  ::SetEvent(held_->stop);  // wakes the waiting server
  if (held_->server.joinable()) held_->server.join();
  ::CloseHandle(held_->stop);
  ::CloseHandle(held_->pipe);
  ::CloseHandle(held_->mutex);
}

}  // namespace orv::shell
