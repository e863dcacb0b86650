// The page's polls through the router, timed one request at a time in process:
//  1. dispatch: GET /api/app through a router registered like the app's (the page's
//     files at "/", two dozen /api patterns, wildcards among them) whose handlers
//     answer a small JSON value from memory;
//  2. the app's own route table (routes() over a real store, controller, remote
//     values and updater): GET /api/view and GET /api/app.
// Targets: at least 20,000 requests/s, p99 at most 1 ms.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/localapi/router.h"
#include "app/localapi/router_files.h"
#include "app/localapi/router_respond.h"
#include "app/localapi/routes.h"

using namespace orv;
using namespace orv::app;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUp = 20000;
constexpr int kRequests = 200000;
constexpr int kNodes = 20;

// Serves GET `path` kWarmUp times, then kRequests times with each request timed,
// and prints one table row.
void measure(const Router& router, const char* label, const char* path) {
  WebRequest req;
  req.method = "GET";
  req.path = path;
  req.headers = {{"Accept", "*/*"}, {"Referer", "orvanta://app/"}};
  for (int i = 0; i < kWarmUp; ++i) router.Serve(req);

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
  std::printf("| %s: GET %s (%zu bytes) | %.0f | %.1f µs | %.1f µs | %.1f µs |\n", label, path,
              bytes / kRequests, kRequests / seconds, pct(0.50), pct(0.99), micros.back());
}

void dispatchOnly() {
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
  measure(router, "dispatch", "/api/app");
}

// A node with an outbound of a realistic size (VLESS over TLS).
Node benchNode(int i) {
  const std::string n = std::to_string(i);
  return Node{"node-" + n, "节点 " + n, "R" + std::to_string(i % 6), i % 3 == 0,
              R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"n)" + n +
                  R"(.example.net","port":443,"users":[{"id":"0f8e7d6c-5b4a-4321-9876-0123456789ab","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"n)" +
                  n + R"(.example.net"}}})"};
}

int routeTable() {
  char tmpl[] = "/tmp/orv-bench-router-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::setenv("LOCALAPPDATA", (root + "/local").c_str(), 1);
  ::setenv("ORVANTA_DEV_KEY_DIR", (root + "/keys").c_str(), 1);
  ::setenv("ORVANTA_PIPE", (root + "/no-service").c_str(), 1);
  auto store = OpenStore();
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 1;
  }
  std::vector<Node> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(benchNode(i));
  (void)(*store)->WriteCacheRaw(kNodesCache, EncodeNodeList(nodes));

  // Nothing here may reach the network: the polled endpoints answer from memory.
  ApiOptions api_options = DefaultApiOptions();
  api_options.bases = "https://127.0.0.1:9";
  Deps deps;
  deps.Store = *store;
  deps.Api = NewApi(deps.Store, api_options);
  deps.Account = NewAccount(deps.Api, deps.Store);
  deps.Ctl = NewController(deps.Store, deps.Account, ControllerOptions{[] { return Error::New("not installed"); }, ""});
  deps.Remote = NewRemote(deps.Api, deps.Store);
  deps.Updater = NewUpdater(deps.Api, deps.Store);
  deps.OpenURL = [](const std::string&) { return Error(); };
  deps.Copy = [](const std::string&) { return true; };
  deps.Quit = [] {};

  Context app_ctx = Context::Background().WithCancel();
  Router router;
  (void)router.Handle("/", FileHandler(PageFiles()));
  if (Error e = routes(router, app_ctx, deps)) {
    std::fprintf(stderr, "routes: %s\n", e.message().c_str());
    return 1;
  }
  measure(router, "route table", "/api/view");
  measure(router, "route table", "/api/app");
  app_ctx.Cancel();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}

}  // namespace

int main() {
  std::printf("%d requests each after %d of warm-up; %d nodes in the view\n\n", kRequests, kWarmUp, kNodes);
  std::printf("| request | requests/s (target >= 20000) | p50 | p99 (target <= 1000 µs) | max |\n");
  std::printf("|---|---|---|---|---|\n");
  dispatchOnly();
  return routeTable();
}
