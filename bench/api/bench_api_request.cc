// A warm Api::Request round trip (GET /v1/plans, no token) against the stand-in
// backend on loopback: the base is chosen and the connection open before timing.
// Prints the median and the 90th percentile over the timed requests.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/backend/api.h"
#include "app/store/store.h"
#include "support/devbackend_process.h"

using namespace orv;
using namespace std::chrono;

// Runs one fixed request in two loops, first 20 untimed warm-up calls and then the timed rounds,
// against a backend process and a store folder made for this run. The first failing call in either
// loop ends the run with status 1, so figures are printed only when every request succeeded.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  auto be = testsupport::DevbackendProcess::Start();
  if (!be) {
    std::fprintf(stderr, "devbackend: %s\n", be.error().message().c_str());
    return 1;
  }
  // mkdtemp writes the chosen suffix over the X characters in place, so the template has to be a
  // writable array.
  char tmpl[] = "/tmp/orv-bench-api-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  auto store = app::OpenStore();
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 1;
  }
  app::ApiOptions options = app::DefaultApiOptions();
  options.bases = (*be)->base_url();
  options.extra_ca_file = (*be)->ca_file();
  auto api = app::NewApi(*store, options);

  auto once = [&] {
    app::Json plans;
    return api->Request(Context(), "GET", "/v1/plans", "", std::nullopt, app::IntoJson(plans));
  };
  for (int i = 0; i < 20; ++i) {
    if (Error e = once()) {
      std::fprintf(stderr, "warm-up: %s\n", e.message().c_str());
      return 1;
    }
  }
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto start = steady_clock::now();
    if (Error e = once()) {
      std::fprintf(stderr, "request: %s\n", e.message().c_str());
      return 1;
    }
    // The clock is read before push_back runs, so storing the sample is not part of the measured
    // time.
    us.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  // Both figures are plain indexes into the sorted samples: 500 rounds give elements 250 and 450.
  std::printf("warm Request GET /v1/plans over %d rounds: median %.0f us, p90 %.0f us\n", rounds,
              us[us.size() / 2], us[us.size() * 9 / 10]);
  std::filesystem::remove_all(dir);
  return 0;
}
