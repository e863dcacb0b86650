// What is the same on every system: httplib.h brings each one's socket headers.
#include "shell/headless/socket_io.h"

namespace orv::shell::sockio {

void Address(socket_t s, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return;  // the listener is IPv4 loopback only
  const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
  ip = text;
  port = ntohs(in.sin_port);
}

}  // namespace orv::shell::sockio
