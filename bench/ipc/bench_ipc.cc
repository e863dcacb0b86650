// bench_ipc <clients> <seconds>: "status" calls through the app's client (one
// connection per call, as the app makes them) from <clients> threads at once,
// against whatever serves ORVANTA_PIPE. Prints calls per second and p50/p99.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ipc/client.h"

using namespace orv;
using std::chrono::duration;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_ipc <clients> <seconds>\n");
    return 2;
  }
  const int clients = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  std::atomic<bool> stop{false};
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
  double elapsed = duration<double>(Clock::now() - begin).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) {
    std::printf("clients=%d no successful calls (failures=%ld)\n", clients, failures.load());
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
  std::printf("clients=%d calls=%zu failures=%ld rate=%.0f/s p50=%.0fus p99=%.0fus max=%.0fus\n", clients,
              all.size(), failures.load(), static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99),
              all.back());
  return failures.load() == 0 ? 0 : 1;
}
