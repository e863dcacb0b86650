// Pieces shared by the chain bench and the engine host it starts: the VLESS
// user both sides know, loopback listening and the engine instance per
// security mode.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace orv::bench {

inline constexpr char kChainUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// What Die tidies up, since std::exit runs no destructors: the child
// processes a bench started and its temp folder.
struct Leftovers {
  std::mutex mu;  // guards pids and dir; Die may run on any thread
  std::vector<pid_t> pids;
  std::string dir;
};
inline Leftovers& leftovers() {
  static Leftovers l;
  return l;
}
inline void TrackChild(pid_t pid) {
  std::lock_guard lock(leftovers().mu);
  leftovers().pids.push_back(pid);
}
inline void UntrackChild(pid_t pid) {
  std::lock_guard lock(leftovers().mu);
  auto& pids = leftovers().pids;
  pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
}
inline void TrackTempDir(const std::string& dir) {
  std::lock_guard lock(leftovers().mu);
  leftovers().dir = dir;
}

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "chain bench: %s\n", what.c_str());
  {
    std::lock_guard lock(leftovers().mu);
    for (pid_t pid : leftovers().pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!leftovers().dir.empty()) std::filesystem::remove_all(leftovers().dir, ignored);
  }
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
