// Probe-instance cost: load the probe document, create, start and close an
// instance, as MeasureDelay does for every node. Then bulk throughput of one
// connection dialled through a freedom outbound to a local sink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/engine.h"

using orv::engine::Instance;
using orv::engine::LoadConfig;
using SteadyClock = std::chrono::steady_clock;

namespace {

void probeCycles(int n) {
  const char* doc = R"({"log":{"loglevel":"none"},"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[
    {"address":"node.example","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
    "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"node.example"}}}]})";
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = SteadyClock::now();
    auto cfg = LoadConfig(doc);
    auto inst = Instance::Create(*cfg);
    if (!inst || (*inst)->Start()) {
      std::fprintf(stderr, "probe instance failed\n");
      return;
    }
    (*inst)->Close();
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  // The first cycle loads the system certificate store, which later ones share.
  double first = us.front();
  us.erase(us.begin());
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::size_t m = us.size();
  std::printf("probe instance (load+create+start+close, vless+tls outbound): first %.0f us; next %zu: mean %.0f us, "
              "p50 %.0f us, p99 %.0f us\n", first, m, sum / m, us[m / 2], us[m * 99 / 100]);
}

void throughput(std::size_t totalMiB) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread sink([ls] {
    int fd = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
  auto cfg = LoadConfig(R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"freedom"}]})");
  auto inst = Instance::Create(*cfg);
  (*inst)->Start();
  auto conn = (*inst)->Dial(orv::Context::Background().WithTimeout(std::chrono::seconds(5)),
                            "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  if (!conn) {
    std::fprintf(stderr, "dial failed: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  std::vector<char> chunk(1 << 16, 'x');
  auto t0 = SteadyClock::now();
  for (std::size_t sent = 0; sent < totalMiB << 20;) {
    ssize_t n = ::send(conn->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(conn->fd(), SHUT_WR);
  char c;
  ::read(conn->fd(), &c, 1);  // the sink closed: everything went through
  double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::printf("freedom relay throughput, one connection, %zu MiB: %.0f MiB/s\n", totalMiB, totalMiB / s);
  sink.join();
  ::close(ls);
  (*inst)->Close();
}

}  // namespace

int main() {
  probeCycles(1000);
  throughput(1024);
}
