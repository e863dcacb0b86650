// The control channel's transport: a local byte stream between the app and the
// service. Access is limited to the system account and the channel's group;
// creation is exclusive, so two services never serve the same path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orv::platform {

// Sentinels, compared with Error::Is.
extern const Error ErrPipeNotFound;     // nobody serves the path
extern const Error ErrPipeBusy;         // the server's queue of waiting connections is full
extern const Error ErrListenerClosed;   // "listener closed": Accept after Close
extern const Error ErrIoTimeout;        // "i/o timeout": a read or write passed the deadline
extern const Error ErrEndOfStream;      // "EOF": the peer closed before the data came

// Who serves a dialed connection, as the system reports it (never what the
// server says of itself).
struct PipeServer {
  std::uint64_t pid = 0;
  bool system = false;  // runs as the system account: root, or LocalSystem on Windows
};

// One connected stream. Not safe for concurrent use; closed when destroyed.
class PipeConn {
 public:
  virtual ~PipeConn() = default;
  // The deadline of every later read and write (none = wait forever).
  virtual void SetDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Reads what is available, at least one byte. ErrEndOfStream at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t size) = 0;
  // Writes all of `data` or fails.
  virtual Error Write(std::string_view data) = 0;
  // Makes a pending and every later Read and Write fail at once, so a caller's
  // cancellation need not wait for the deadline. Safe from any thread.
  virtual void Interrupt() = 0;
  // The serving process of a connection made by DialPipe.
  virtual Result<PipeServer> Server() = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Waits for the next permitted peer. Peers without access are closed here
  // before a byte is read and never returned. ErrListenerClosed after Close.
  virtual Result<std::unique_ptr<PipeConn>> Accept() = 0;
  // Ends a pending and every later Accept and removes the path. Safe to call from
  // any thread, more than once.
  virtual void Close() = 0;
};

// Creates the listener at `path`, creating missing parent folders. Fails when a
// live server already holds the path; a stale leftover is replaced.
Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& path);

// Connects to `path` without waiting: ErrPipeNotFound when nobody serves it,
// ErrPipeBusy when the server's queue is full, otherwise the system's error.
Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& path);

}  // namespace orv::platform
