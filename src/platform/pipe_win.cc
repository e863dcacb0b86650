// Named pipe backend of the control channel: byte mode, local clients only,
// overlapped I/O so deadlines, Interrupt and Close can end a wait.
//
// Who may connect is the pipe's access list, checked by the system when a peer
// opens the pipe: a peer without access never reaches Accept, so there is no
// check of our own after it.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/pipe.h"
#include "base/wide.h"
#include "base/windows_error.h"
#include "platform/pipe_server_win.h"
#include "platform/win_handle.h"

namespace orv::platform {

namespace {

constexpr DWORD kBufferBytes = 65536;

// Protected list: LocalSystem and Administrators get full access; interactive
// users read and write data (0x12019b: generic read and write without
// FILE_CREATE_PIPE_INSTANCE, which generic write would include and which would
// let any logged-on user add a server instance of this name and answer the
// app in the service's place).
constexpr const wchar_t* kPipeSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";

// What the client asks for: read, and write data (not create instances; see above).
constexpr DWORD kClientAccess = GENERIC_READ | FILE_WRITE_DATA;

WinHandle newEvent(bool manualReset) { return WinHandle(CreateEventW(nullptr, manualReset, FALSE, nullptr)); }

// Milliseconds for one wait, never past the deadline.
DWORD waitMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left, 1 << 30));
}

enum class Ending { None, Interrupted, TimedOut };

// Waits for the overlapped operation `ov` on `h` to finish, or for `stop` or the
// deadline, which cancel it. Either way the operation is over on return, so the
// caller's buffer and `ov` are free again. An operation that completed before
// its cancel took effect counts as completed.
struct Outcome {
  bool ok;
  DWORD bytes;
  DWORD error;
  Ending ending;
};

Outcome awaitIo(HANDLE h, OVERLAPPED& ov, HANDLE stop, const std::optional<Clock::time_point>& deadline) {
  HANDLE events[2] = {ov.hEvent, stop};
  Ending ending = Ending::None;
  for (;;) {
    DWORD w = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, waitMs(deadline));
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_OBJECT_0 + 1) {
      ending = Ending::Interrupted;
      break;
    }
    if (w == WAIT_TIMEOUT) {
      if (deadline && Clock::now() < *deadline) continue;  // a wait cut at 2^30 ms
      ending = Ending::TimedOut;
      break;
    }
    ending = Ending::Interrupted;  // WAIT_FAILED: end the operation rather than spin
    break;
  }
  if (ending != Ending::None) CancelIoEx(h, &ov);
  DWORD bytes = 0;
  BOOL ok = GetOverlappedResult(h, &ov, &bytes, TRUE);
  return Outcome{ok != FALSE, bytes, ok ? 0 : GetLastError(), ending};
}

// Starts an overlapped operation and waits for it as above. `start` returns
// the API's BOOL; a synchronous failure other than ERROR_IO_PENDING ends it.
template <class Start>
Outcome runIo(HANDLE h, OVERLAPPED& ov, HANDLE stop, const std::optional<Clock::time_point>& deadline,
              Start start) {
  ResetEvent(ov.hEvent);
  if (!start()) {
    DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) return Outcome{false, 0, err, Ending::None};
  }
  return awaitIo(h, ov, stop, deadline);
}

bool peerGone(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

class NamedPipeConn : public PipeConn {
 public:
  NamedPipeConn(WinHandle pipe, WinHandle ioEvent, WinHandle interruptEvent)
      : pipe_(std::move(pipe)), ioEvent_(std::move(ioEvent)), interrupt_(std::move(interruptEvent)) {}

  void SetDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }

  Result<std::size_t> Read(char* buf, std::size_t size) override {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
      if (interrupted_.load()) return ErrEndOfStream;
      OVERLAPPED ov{};
      ov.hEvent = ioEvent_.get();
      Outcome o = runIo(pipe_.get(), ov, interrupt_.get(), deadline_,
                        [&] { return ReadFile(pipe_.get(), buf, want, nullptr, &ov); });
      if (o.ok && o.bytes > 0) return static_cast<std::size_t>(o.bytes);
      if (o.ok) continue;  // a zero-length write by the peer carries nothing
      if (o.ending == Ending::TimedOut) return ErrIoTimeout;
      if (o.ending == Ending::Interrupted || peerGone(o.error)) return ErrEndOfStream;
      return WindowsError(o.error, "read");
    }
  }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (interrupted_.load()) return WindowsError(ERROR_BROKEN_PIPE, "write");
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      OVERLAPPED ov{};
      ov.hEvent = ioEvent_.get();
      Outcome o = runIo(pipe_.get(), ov, interrupt_.get(), deadline_,
                        [&] { return WriteFile(pipe_.get(), data.data(), chunk, nullptr, &ov); });
      data.remove_prefix(o.bytes);
      if (o.ok) continue;
      if (o.ending == Ending::TimedOut) return ErrIoTimeout;
      if (o.ending == Ending::Interrupted) return WindowsError(ERROR_BROKEN_PIPE, "write");
      return WindowsError(o.error, "write");
    }
    return {};
  }

  void Interrupt() override {
    interrupted_.store(true);
    SetEvent(interrupt_.get());
  }

  Result<PipeServer> Server() override { return NamedPipeServer(pipe_.get()); }

 private:
  // Closing the handle without DisconnectNamedPipe leaves what we wrote
  // readable by the peer; disconnecting would throw it away.
  WinHandle pipe_;
  WinHandle ioEvent_;    // the one operation in flight (calls are not concurrent)
  WinHandle interrupt_;  // manual reset: set once by Interrupt, wakes any wait
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> interrupted_{false};
};

Result<std::unique_ptr<PipeConn>> newConn(WinHandle pipe) {
  WinHandle io = newEvent(true);
  WinHandle interrupt = newEvent(true);
  if (!io || !interrupt) return LastWindowsError("create event");
  return std::unique_ptr<PipeConn>(std::make_unique<NamedPipeConn>(std::move(pipe), std::move(io), std::move(interrupt)));
}

// The pipe's security descriptor, freed with LocalFree.
class Descriptor {
 public:
  static Result<std::shared_ptr<Descriptor>> FromSddl(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
      return LastWindowsError("pipe security descriptor");
    }
    return std::make_shared<Descriptor>(sd);
  }
  explicit Descriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  ~Descriptor() { LocalFree(sd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_;
};

Result<WinHandle> createInstance(const std::wstring& path, const Descriptor& sd, bool first) {
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  WinHandle h(CreateNamedPipeW(path.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes,
                            0, &sa));
  if (!h) {
    DWORD err = GetLastError();
    const std::string name = Narrow(path);
    // Exclusive creation refused: another process already has the name.
    if (first && (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)) {
      return Error::WithCode("listen " + name + ": another process already serves it", static_cast<int>(err));
    }
    return WindowsError(err, "listen " + name);
  }
  return h;
}

// Every Accept waits on an instance of its own. One instance more is kept
// ready, so the name exists and a client finds a free instance even between
// two Accept calls.
class NamedPipeListener : public PipeListener {
 public:
  NamedPipeListener(std::wstring path, std::shared_ptr<Descriptor> sd, WinHandle first, WinHandle closed)
      : path_(std::move(path)), sd_(std::move(sd)), closed_(std::move(closed)), spare_(std::move(first)) {}

  ~NamedPipeListener() override { Close(); }

  Result<std::unique_ptr<PipeConn>> Accept() override {
    WinHandle io = newEvent(true);
    if (!io) return LastWindowsError("create event");
    for (;;) {
      auto instance = takeInstance();
      if (!instance) return instance.error();
      HANDLE h = instance->get();
      OVERLAPPED ov{};
      ov.hEvent = io.get();
      Outcome o = runIo(h, ov, closed_.get(), std::nullopt, [&] { return ConnectNamedPipe(h, &ov); });
      if (o.ending == Ending::Interrupted) return ErrListenerClosed;
      // ERROR_PIPE_CONNECTED: a client came before we started waiting.
      if (!o.ok && o.error != ERROR_PIPE_CONNECTED) {
        if (o.error == ERROR_NO_DATA) continue;  // it came and already left
        return WindowsError(o.error, "accept");
      }
      replenish();
      return newConn(std::move(*instance));
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (isClosed_) return;
    isClosed_ = true;
    SetEvent(closed_.get());
    spare_.reset();
  }

 private:
  Result<WinHandle> takeInstance() {
    std::lock_guard lock(mu_);
    if (isClosed_) return ErrListenerClosed;
    if (spare_) return std::move(spare_);
    return createInstance(path_, *sd_, false);
  }

  // A failure here is left to the next Accept, which creates its own.
  void replenish() {
    std::lock_guard lock(mu_);
    if (isClosed_ || spare_) return;
    if (auto h = createInstance(path_, *sd_, false)) spare_ = std::move(*h);
  }

  const std::wstring path_;
  const std::shared_ptr<Descriptor> sd_;
  WinHandle closed_;  // manual reset, set by Close: wakes every waiting Accept
  std::mutex mu_;
  WinHandle spare_;           // guarded by mu_
  bool isClosed_ = false;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& path) {
  auto sd = Descriptor::FromSddl(kPipeSddl);
  if (!sd) return sd.error();
  std::wstring wide = Widen(path);
  auto first = createInstance(wide, **sd, true);
  if (!first) return first.error();
  WinHandle closed = newEvent(true);
  if (!closed) return LastWindowsError("create event");
  return std::unique_ptr<PipeListener>(
      std::make_unique<NamedPipeListener>(std::move(wide), std::move(*sd), std::move(*first), std::move(closed)));
}

Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& path) {
  // Anonymous impersonation: the service can never act as the client.
  WinHandle h(CreateFileW(Widen(path).c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
  if (!h) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {
      return Error::Wrap("dial " + path + ": " + WindowsError(err).message(), ErrPipeNotFound);
    }
    if (err == ERROR_PIPE_BUSY) return Error::Wrap("dial " + path + ": all instances busy", ErrPipeBusy);
    return WindowsError(err, "dial " + path);
  }
  return newConn(std::move(h));
}

}  // namespace orv::platform
