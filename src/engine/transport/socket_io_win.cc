/*
 * Does single Winsock sends, receives and polls on a handle carried as an int, and turns Winsock
 * error codes into engine errors. ErrWouldBlock tells the caller to wait in WaitSocket before
 * trying again.
 */
#include <winsock2.h>

#include "base/windows_error.h"
#include "engine/transport/socket_io.h"
#include "engine/transport/socket_wait_slices.h"

namespace orv::engine {

const Error ErrWouldBlock = Error::New("operation would block");

namespace {
// Goes through unsigned so that a negative int is not sign-extended: in a 64-bit build -2 becomes
// 0xFFFFFFFE, not 0xFFFFFFFFFFFFFFFE.
SOCKET handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

Result<std::size_t> outcome(int n, const char* what) {
  if (n >= 0) return static_cast<std::size_t>(n);
  int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return ErrWouldBlock;
  return WindowsError(static_cast<unsigned long>(code), what);
}

// Winsock takes lengths as int. A 3 GiB request is cut to 1 GiB, and the returned count tells the
// caller how much was moved.
int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }
}  // namespace

Error SetSocketNonBlocking(int fd) {
  u_long on = 1;
  if (::ioctlsocket(handle(fd), FIONBIO, &on) != 0) return WindowsError(WSAGetLastError(), "set non-blocking");
  return {};
}

Result<std::size_t> SendSome(int fd, const char* data, std::size_t size) {
  return outcome(::send(handle(fd), data, clamp(size), 0), "write");
}

Result<std::size_t> ReceiveSome(int fd, char* buf, std::size_t size) {
  return outcome(::recv(handle(fd), buf, clamp(size), 0), "read");
}

Error WaitSocket(const Context& ctx, int fd, SocketReady what) {
  return WaitInSlices(ctx, [&](int sliceMs) -> Result<bool> {
    WSAPOLLFD p{handle(fd), static_cast<short>(what == SocketReady::Read ? POLLRDNORM : POLLWRNORM), 0};
    int n = ::WSAPoll(&p, 1, sliceMs);
    if (n < 0) return WindowsError(WSAGetLastError(), "poll");
    return n > 0;
  });
}

}  // namespace orv::engine
