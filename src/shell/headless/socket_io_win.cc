#include <winsock2.h>

#include "shell/headless/socket_io.h"

#include <algorithm>

namespace orv::shell::sockio {

int Wait(socket_t s, bool write, int timeout_ms) {
  WSAPOLLFD p{s, static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&p, 1, timeout_ms);
}

ssize_t Recv(socket_t s, char* data, size_t n) {
  return ::recv(s, data, static_cast<int>(n), 0);
}

// FIONREAD first: a peek on a blocking socket with nothing there would wait
// (learn.microsoft.com, "ioctlsocket function", "recv function": MSG_PEEK).
size_t Peek(socket_t s, char* data, size_t n) {
  u_long ready = 0;
  if (::ioctlsocket(s, FIONREAD, &ready) != 0 || ready == 0) return 0;
  int rc = ::recv(s, data, static_cast<int>(std::min<size_t>(n, ready)), MSG_PEEK);
  return rc > 0 ? static_cast<size_t>(rc) : 0;
}

ssize_t Send(socket_t s, const char* data, size_t n) {
  return ::send(s, data, static_cast<int>(n), 0);
}

void Shutdown(socket_t s) { ::shutdown(s, SD_BOTH); }
void Relisten(socket_t s, int backlog) { ::listen(s, backlog); }  // Winsock keeps its first backlog
void Close(socket_t s) { ::closesocket(s); }

}  // namespace orv::shell::sockio
