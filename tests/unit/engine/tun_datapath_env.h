// Shared by the tests of traffic entering the adapter: the adapter's name,
// sockets of an app in the test's namespace, and an engine started with the
// test's addresses routed into its adapter.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace orv::engine::tunenv {

inline constexpr char kAdapter[] = "orvdp0";

inline std::string Run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc == 0 ? "" : "`" + command + "` failed";
}

inline sockaddr_storage SocketAddress(const char* ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

// A connected socket (from `localPort` when not 0), or -errno.
inline int ConnectTo(const char* ip, std::uint16_t port, int type = SOCK_STREAM, std::uint16_t localPort = 0) {
  socklen_t len;
  auto ss = SocketAddress(ip, port, len);
  int s = ::socket(ss.ss_family, type, 0);
  if (localPort != 0) {
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t localLen;
    auto local = SocketAddress(ss.ss_family == AF_INET6 ? "::" : "0.0.0.0", localPort, localLen);
    ::bind(s, reinterpret_cast<sockaddr*>(&local), localLen);
  }
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(s);
    return -err;
  }
  return s;
}

// Routes the test's addresses into the adapter, as an app's traffic would be.
inline std::string RouteIntoAdapter() {
  for (const char* prefix : {"192.0.2.0/24", "198.51.100.0/24", "2001:db8::/32"}) {
    if (auto e = Run(std::string("ip route add ") + prefix + " dev " + kAdapter); !e.empty()) return e;
  }
  return "";
}

// An engine running `doc`, with the test's addresses routed into its adapter.
inline Result<std::unique_ptr<Instance>> StartWithRoutes(const std::string& doc) {
  auto cfg = LoadConfig(doc);
  if (!cfg) return cfg.error();
  auto inst = Instance::Create(*cfg);
  if (!inst) return inst.error();
  if (Error e = (*inst)->Start()) return Error::New("start: " + e.message());
  if (auto e = RouteIntoAdapter(); !e.empty()) return Error::New(e);
  return inst;
}

}  // namespace orv::engine::tunenv
