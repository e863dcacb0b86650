// The app's own costs against the stand-in backend:
//   - start: process start to the first answered /api/view, headless (login included);
//   - idle: resident memory and CPU share of the app process after a minute in which
//     a "page" polls /api/view and /api/app once a second (headless, then the window's
//     own process on Xvfb, web view processes not counted).
// Usage: bench_app [IDLE_SECONDS]
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "integration/app/app_process.h"
#include "integration/app/virtual_display.h"
#include "support/devbackend_process.h"

using namespace orv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Usage {
  long rss_kb = 0;
  long anonymous_kb = 0;  // the process's own memory; the rest of RSS is mapped files
  double cpu_seconds = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Anonymous:", 0) == 0) u.anonymous_kb = std::stol(line.substr(10));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
  if (f.size() > 12) u.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
  return u;
}

std::vector<std::string> backendEnv(const testsupport::DevbackendProcess& backend) {
  std::string bases;
  for (const auto& b : backend.base_urls()) bases += (bases.empty() ? "" : ",") + b;
  return {"ORVANTA_DEV_API_BASES=" + bases, "ORVANTA_DEV_CA_FILE=" + backend.ca_file()};
}

double startOnce(const testsupport::DevbackendProcess& backend) {
  test::AppHome home;
  auto t0 = Clock::now();
  test::AppProcess app(home, {"--headless"}, home.env(backendEnv(backend)));
  auto url = app.url(20s);
  if (!url) return -1;
  httplib::Client client("127.0.0.1", test::PortOf(*url));
  std::string session = test::HeadlessLogin(*url);
  auto res = client.Get("/api/view", {{"X-Orvanta-Session", session}});
  if (!res || res->status != 200) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Polls like the page for `seconds`, then reads the process's figures.
void idle(const char* what, test::AppProcess& app, httplib::Client* client, const std::string& session, int seconds) {
  Usage before = usageOf(app.pid());
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (client != nullptr) {
      client->Get("/api/view", {{"X-Orvanta-Session", session}});
      client->Get("/api/app", {{"X-Orvanta-Session", session}});
    }
    std::this_thread::sleep_for(1s);
  }
  Usage after = usageOf(app.pid());
  std::printf("%s: RSS %.1f MB after %d s (anonymous %.1f MB, mapped files %.1f MB), CPU %.2f %% of a core\n",
              what, after.rss_kb / 1024.0, seconds, after.anonymous_kb / 1024.0,
              (after.rss_kb - after.anonymous_kb) / 1024.0, 100.0 * (after.cpu_seconds - before.cpu_seconds) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  auto backend = testsupport::DevbackendProcess::Start();
  if (!backend) {
    std::fprintf(stderr, "devbackend: %s\n", backend.error().message().c_str());
    return 1;
  }

  std::vector<double> starts;
  for (int i = 0; i < 10; ++i) {
    double ms = startOnce(**backend);
    if (ms < 0) {
      std::fprintf(stderr, "a start failed\n");
      return 1;
    }
    starts.push_back(ms);
  }
  std::sort(starts.begin(), starts.end());
  std::printf("start to first /api/view (headless, 10 runs): median %.0f ms, min %.0f, max %.0f\n", starts[5],
              starts[0], starts[9]);

  {
    test::AppHome home;
    test::AppProcess app(home, {"--headless"}, home.env(backendEnv(**backend)));
    auto url = app.url(20s);
    if (!url) return 1;
    httplib::Client client("127.0.0.1", test::PortOf(*url));
    std::string session = test::HeadlessLogin(*url);
    idle("headless, polled", app, &client, session, seconds);
  }

  test::VirtualDisplay x;
  if (x.name().empty()) {
    std::printf("window: skipped (no Xvfb)\n");
    return 0;
  }
  test::AppHome home;
  test::AppProcess app(home, {}, home.env([&] {
    auto env = backendEnv(**backend);
    env.push_back("DISPLAY=" + x.name());
    return env;
  }()));
  // The window's page does its own polling.
  std::this_thread::sleep_for(5s);
  idle("window (app process only), page polling", app, nullptr, "", seconds);
  return 0;
}
