// Non-blocking I/O on a plain connected socket descriptor (a Connection's), for
// callers outside the engine's worker: one send or receive at a time, and a wait
// for readiness bounded by a context. A send never raises a signal when the peer
// has gone; it fails instead.
#pragma once

#include <cstddef>

#include "base/context.h"
#include "base/error.h"

namespace orv::engine {

Error SetSocketNonBlocking(int fd);

// Bytes moved (0 from a receive: the peer's end); ErrWouldBlock when the socket
// is not ready; otherwise the system's error.
extern const Error ErrWouldBlock;
Result<std::size_t> SendSome(int fd, const char* data, std::size_t size);
Result<std::size_t> ReceiveSome(int fd, char* buf, std::size_t size);

enum class SocketReady { Read, Write };
// Waits until `fd` is ready, the context ends (its error), or its deadline
// passes (ErrDeadlineExceeded).
Error WaitSocket(const Context& ctx, int fd, SocketReady what);

}  // namespace orv::engine
