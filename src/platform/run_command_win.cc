// CreateProcessW takes one command line, which the child's C runtime splits
// back into arguments; each argument is quoted so that it comes back exactly.
// Only the child's own three standard handles are passed to it.
#include <windows.h>

#include <filesystem>

#include "platform/run_command.h"
#include "base/wide.h"
#include "base/windows_error.h"
#include "platform/win_handle.h"

namespace orv::platform {
namespace {

// The C runtime's rules: backslashes are literal unless they come before a
// double quote, where each pair stands for one backslash and an odd one
// escapes the quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Before the closing quote every backslash is doubled.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring commandLineOf(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, Widen(a));
  }
  return line;
}

std::string commandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    // Only the tool's base name: the folder adds nothing to a message.
    text += (&a == &argv.front()) ? a.substr(a.find_last_of("\\/") + 1) : a;
  }
  return text;
}

// An attribute list naming the only handles the child inherits.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> Get() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return LastWindowsError("attribute list");
    list_ = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return LastWindowsError("attribute list");
    }
    return list;
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

Result<WinHandle> openNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  WinHandle h(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return LastWindowsError("open NUL");
  return h;
}

// Reads the child's output until every writer has closed the pipe (the child,
// and any child of its own that kept it) or the context ends. Peeking first
// keeps each read from blocking, so a cancel is seen within milliseconds.
Error readAll(HANDLE pipe, const Context& ctx, std::string& text) {
  char buf[4096];
  while (!ctx.Done()) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return {};
      return LastWindowsError("read output");
    }
    if (avail == 0) {
      Sleep(2);
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return {};
      return LastWindowsError("read output");
    }
    text.append(buf, got);
  }
  return {};
}

// Waits for the child without blocking past the context; kills it when the
// context ends first.
Result<int> reap(HANDLE process, const Context& ctx) {
  for (;;) {
    DWORD w = WaitForSingleObject(process, 20);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_FAILED) return LastWindowsError("wait");
    if (ctx.Done()) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      return ctx.Err();
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return LastWindowsError("exit code");
  return static_cast<int>(code);
}

}  // namespace

Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, const Context& ctx) {
  if (argv.empty() || !std::filesystem::path(Widen(argv[0])).is_absolute()) {
    return Error::New("run command: program must be an absolute path");
  }
  auto nul = openNul();
  if (!nul) return nul.error();
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return LastWindowsError("pipe");
  WinHandle out(readEnd), childOut(writeEnd);
  SetHandleInformation(out.get(), HANDLE_FLAG_INHERIT, 0);

  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  std::vector<HANDLE> inherited{nul->get(), childOut.get()};
  // Our standard error is inherited when there is one to inherit.
  if (err != nullptr && err != INVALID_HANDLE_VALUE &&
      SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    inherited.push_back(err);
  } else {
    err = nullptr;
  }
  InheritList inherit(inherited);
  auto attributes = inherit.Get();
  if (!attributes) return attributes.error();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul->get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = *attributes;
  std::wstring program = Widen(argv[0]);
  std::wstring line = commandLineOf(argv);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return LastWindowsError(commandText(argv));
  }
  WinHandle process(pi.hProcess), thread(pi.hThread);
  childOut.reset();  // the child's copy is the only writer now

  CommandOutput result;
  if (Error e = readAll(out.get(), ctx, result.stdout_text)) return e;
  auto status = reap(process.get(), ctx);
  if (!status) return Error::Wrap(commandText(argv) + ": " + status.error().message(), status.error());
  result.exit_status = *status;
  return result;
}

Result<CommandOutput> RunChecked(const std::vector<std::string>& argv, const Context& ctx) {
  auto out = RunCommand(argv, ctx);
  if (out && out->exit_status != 0) {
    return Error::New(commandText(argv) + ": exit status " + std::to_string(out->exit_status));
  }
  return out;
}

}  // namespace orv::platform
