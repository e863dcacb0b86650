/*
 * Thin wrappers over the POSIX socket calls, in which waiting, reading, peeking and sending start
 * again when a signal interrupts them.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/headless/socket_io.h"

namespace orv::shell::sockio {

int Wait(socket_t s, bool write, int timeout_ms) {
  pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int rc;
  // A hang-up or socket error also makes poll return 1, so the next call may still fail.
  do rc = ::poll(&p, 1, timeout_ms);
  while (rc < 0 && errno == EINTR);
  return rc;
}

ssize_t Recv(socket_t s, char* data, size_t n) {
  ssize_t rc;
  do rc = ::recv(s, data, n, 0);
  while (rc < 0 && errno == EINTR);
  return rc;
}

size_t Peek(socket_t s, char* data, size_t n) {
  ssize_t rc;
  do rc = ::recv(s, data, n, MSG_PEEK | MSG_DONTWAIT);
  while (rc < 0 && errno == EINTR);
  // The peer's end and errors become 0 too; only Recv tells them apart.
  return rc > 0 ? static_cast<size_t>(rc) : 0;
}

ssize_t Send(socket_t s, const char* data, size_t n) {
  ssize_t rc;
  do rc = ::send(s, data, n, MSG_NOSIGNAL);  // a gone peer is an error, not a signal
  while (rc < 0 && errno == EINTR);
  return rc;
}

void Shutdown(socket_t s) { ::shutdown(s, SHUT_RDWR); }
void Relisten(socket_t s, int backlog) { ::listen(s, backlog); }
// Frees the descriptor number for reuse, so no thread may still be using it.
void Close(socket_t s) { ::close(s); }

}  // namespace orv::shell::sockio
