// Dispatches GET /api/app through a router registered like the app's (the page's
// files at "/", some two dozen /api routes, wildcards among them) and measures
// requests per second and the latency distribution of single requests.
// Targets: at least 20,000 requests/s, p99 at most 1 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/router.h"
#include "app/router_files.h"
#include "app/router_respond.h"

using namespace orv::app;
using Clock = std::chrono::steady_clock;

int main() {
  Router router;
  router.Handle("/", FileHandler(PageFiles()));
  const Json view = {{"flags", {{"invite", true}, {"purchase", true}}},
                     {"texts", {{"home.title", "Orvanta"}}},
                     {"supportEmail", "help@orvanta.example"}};
  auto answer = [&view](const WebRequest&, WebResponse& res) { respondJSON(res, 200, view); };
  for (const char* p : {"GET /api/view", "POST /api/toggle", "POST /api/mode", "POST /api/node",
                        "POST /api/measure", "POST /api/me", "POST /api/notice/seen",
                        "POST /api/update/dismiss", "POST /api/update/start", "POST /api/open",
                        "POST /api/copy", "GET /api/qr", "GET /api/plans", "GET /api/pay/options",
                        "POST /api/orders", "GET /api/orders/{id}", "POST /api/orders/{id}/claim",
                        "GET /api/invite", "POST /api/invite/redeem", "GET /api/sub",
                        "POST /api/sub/reset", "POST /api/email/code", "POST /api/email/verify"}) {
    router.Handle(p, answer);
  }
  router.Handle("GET /api/app", answer);

  WebRequest req;
  req.method = "GET";
  req.path = "/api/app";
  req.headers = {{"Accept", "*/*"}, {"Referer", "orvanta://app/"}};

  for (int i = 0; i < 20000; ++i) router.Serve(req);  // warm-up

  constexpr int kRequests = 200000;
  std::vector<double> micros;
  micros.reserve(kRequests);
  size_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto t0 = Clock::now();
    WebResponse res = router.Serve(req);
    auto t1 = Clock::now();
    bytes += res.body.size();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[static_cast<size_t>(p * (micros.size() - 1))]; };
  std::printf("router: %d GET /api/app in %.3f s: %.0f requests/s (target >= 20000)\n", kRequests,
              seconds, kRequests / seconds);
  std::printf("router: latency p50 %.1f us, p99 %.1f us (target <= 1000 us), max %.1f us; %zu bytes\n",
              pct(0.50), pct(0.99), micros.back(), bytes / kRequests);
  return 0;
}
