/*
 * Makes single send, receive and poll calls on a descriptor and turns errno into engine errors. A
 * caller that gets ErrWouldBlock can wait in WaitSocket and then try again.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "engine/transport/socket_io.h"
#include "engine/transport/socket_wait_slices.h"

namespace orv::engine {

const Error ErrWouldBlock = Error::New("operation would block");

Error SetSocketNonBlocking(int fd) {
  // The current flags are read first so that adding O_NONBLOCK keeps the others.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ErrnoError(errno, "set non-blocking");
  return {};
}

namespace {
// `op` must leave errno as its system call set it. Zero counts as success, so a receive can report
// the peer's end.
template <class F>
Result<std::size_t> retrying(F op, const char* what) {
  for (;;) {
    ssize_t n = op();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrWouldBlock;
    return ErrnoError(errno, what);
  }
}
}  // namespace

Result<std::size_t> SendSome(int fd, const char* data, std::size_t size) {
  return retrying([&] { return ::send(fd, data, size, MSG_NOSIGNAL); }, "write");
}

Result<std::size_t> ReceiveSome(int fd, char* buf, std::size_t size) {
  return retrying([&] { return ::recv(fd, buf, size, 0); }, "read");
}

Error WaitSocket(const Context& ctx, int fd, SocketReady what) {
  return WaitInSlices(ctx, [&](int sliceMs) -> Result<bool> {
    pollfd p{fd, static_cast<short>(what == SocketReady::Read ? POLLIN : POLLOUT), 0};
    int n = ::poll(&p, 1, sliceMs);
    if (n < 0 && errno != EINTR) return ErrnoError(errno, "poll");
    // An interrupted poll counts as not ready, so WaitInSlices checks the context before polling
    // again.
    return n > 0;
  });
}

}  // namespace orv::engine
