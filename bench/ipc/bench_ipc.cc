// bench_ipc <clients> <seconds> [<idle>]: "status" calls through the app's client
// (one connection per call, as the app makes them) from <clients> threads at
// once, against whatever serves ORVANTA_PIPE. Prints calls per second and
// p50/p99. With <idle>, that many further connections each send half a request
// and wait, connecting again whenever the service drops one (a hostile local
// user holding the channel).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ipc/client.h"

using namespace orv;
using std::chrono::duration;

namespace {

int idleConnection(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, "{\"op\":\"sta", 10, MSG_NOSIGNAL) != 10) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps `count` half-sent requests open until `stop`; returns how many times
// the service dropped one.
long holdIdle(const char* path, int count, const std::atomic<bool>& stop) {
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) fds.push_back({idleConnection(path), POLLIN, 0});
  long dropped = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd >= 0 && p.revents == 0) continue;
      if (p.fd >= 0) {
        ::close(p.fd);
        ++dropped;
      }
      p.fd = idleConnection(path);
      p.revents = 0;
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return dropped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bench_ipc <clients> <seconds> [<idle>]\n");
    return 2;
  }
  const int clients = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  const int idle = argc == 4 ? std::atoi(argv[3]) : 0;
  std::atomic<bool> stop{false};
  std::atomic<long> dropped{0};
  std::thread idler;
  if (idle > 0) {
    const char* path = std::getenv("ORVANTA_PIPE");
    idler = std::thread([&] { dropped = holdIdle(path, idle, stop); });
  }
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  auto begin = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = latencies[static_cast<std::size_t>(i)];
      mine.reserve(200000);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        auto r = ipc::Call(Context(), "status", "", "", "", 0);
        auto t1 = Clock::now();
        if (r.error || !r.response || !r.response->status) {
          failures++;
          continue;
        }
        mine.push_back(duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  if (idler.joinable()) idler.join();
  double elapsed = duration<double>(Clock::now() - begin).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) {
    std::printf("clients=%d no successful calls (failures=%ld)\n", clients, failures.load());
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
  std::printf("clients=%d idle=%d calls=%zu failures=%ld rate=%.0f/s p50=%.0fus p99=%.0fus max=%.0fus",
              clients, idle, all.size(), failures.load(), static_cast<double>(all.size()) / elapsed, pct(0.50),
              pct(0.99), all.back());
  if (idle > 0) std::printf(" idle-dropped=%ld", dropped.load());
  std::printf("\n");
  return failures.load() == 0 ? 0 : 1;
}
