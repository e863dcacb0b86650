// Pieces shared by the chain bench and the engine host it starts: the VLESS
// user both sides know, loopback listening and the engine instance per
// security mode.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace orv::bench {

inline constexpr char kChainUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "chain bench: %s\n", what.c_str());
  std::exit(1);
}

// Listens on 127.0.0.1:*port; port 0 picks a free one and stores it.
inline int ListenLoopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) {
    Die("listen on port " + std::to_string(*port));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A started engine instance whose one outbound is VLESS to 127.0.0.1:serverPort
// (TLS verifying the name "localhost" when `tls`).
inline std::unique_ptr<engine::Instance> StartVlessInstance(std::uint16_t serverPort, bool tls) {
  std::string stream = tls ? R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost"}})" : "";
  auto cfg = engine::LoadConfig(
      R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
      std::to_string(serverPort) + R"(,"users":[{"id":")" + kChainUuid + R"(","encryption":"none"}]}]})" + stream + "}]}");
  if (!cfg) Die(cfg.error().message());
  auto inst = engine::Instance::Create(*cfg);
  if (!inst || (*inst)->Start()) Die("engine instance");
  return std::move(*inst);
}

}  // namespace orv::bench
