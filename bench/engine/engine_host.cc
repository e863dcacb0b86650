// A client process that holds only an engine instance per security mode and
// a local TCP listener per door: every accepted connection is dialled through
// the engine to the door's target and relayed (splice, in the kernel). It is
// our counterpart of a v2ray client with dokodemo-door inbounds, so the chain
// bench can set the two side by side as separate processes.
//
//   bench_engine_host SERVER_PLAIN_PORT SERVER_TLS_PORT DOOR...
//   DOOR: p:LISTEN:TARGET (plain VLESS) or t:LISTEN:TARGET (VLESS + TLS)
// Reads the dev CA file from ORVANTA_DEV_CA_FILE; runs until killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "chain_parts.h"

using orv::engine::Instance;

namespace {

using orv::bench::Die;

// Moves bytes from `from` to `to` until `from` ends, then passes the end on.
void pump(int from, int to) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  for (;;) {
    ssize_t n = ::splice(from, nullptr, p[1], nullptr, 1 << 16, SPLICE_F_MOVE);
    if (n <= 0) {
      ::shutdown(to, n == 0 ? SHUT_WR : SHUT_RDWR);
      break;
    }
    while (n > 0) {
      ssize_t m = ::splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
      if (m <= 0) {
        ::shutdown(from, SHUT_RDWR);
        n = -1;
        break;
      }
      n -= m;
    }
    if (n < 0) break;
  }
  ::close(p[0]);
  ::close(p[1]);
}

struct Door {
  int listenFd = -1;
  Instance* engine = nullptr;
  std::string target;  // "tcp:127.0.0.1:PORT"
};

void serve(int client, Instance* engine, std::string target) {
  auto conn = engine->Dial(orv::Context::Background().WithTimeout(std::chrono::seconds(5)), target);
  if (conn) {
    int remote = conn->fd();
    std::thread down(pump, remote, client);
    pump(client, remote);
    down.join();
  }
  ::close(client);
}

int listenOn(const std::string& port) {
  auto p = static_cast<std::uint16_t>(std::atoi(port.c_str()));
  if (p == 0) Die("bad door port " + port);
  return orv::bench::ListenLoopback(&p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Die("usage: bench_engine_host SERVER_PLAIN_PORT SERVER_TLS_PORT p|t:LISTEN:TARGET...");
  // A client that leaves mid-transfer makes the pumps' splice fail with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto plain = orv::bench::StartVlessInstance(static_cast<std::uint16_t>(std::atoi(argv[1])), false);
  auto tls = orv::bench::StartVlessInstance(static_cast<std::uint16_t>(std::atoi(argv[2])), true);
  std::vector<Door> doors;
  std::vector<pollfd> fds;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto c1 = arg.find(':'), c2 = arg.rfind(':');
    if (c1 != 1 || c2 == c1) Die("bad door " + arg);
    Door d{listenOn(arg.substr(2, c2 - 2)),
           arg[0] == 't' ? tls.get() : plain.get(), "tcp:127.0.0.1:" + arg.substr(c2 + 1)};
    fds.push_back({d.listenFd, POLLIN, 0});
    doors.push_back(std::move(d));
  }
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) std::thread(serve, c, doors[i].engine, doors[i].target).detach();
    }
  }
}
