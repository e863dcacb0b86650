// Controller costs the page and the poll loop pay every second: building the
// view (and encoding it as GET /api/view does) with 200 measured nodes, and one
// poll's status exchange with a running `service debug`.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/controller/controller.h"
#include "integration/service/service_process.h"
#include "unit/app/controller/fake_channel.h"

using namespace orv;
using namespace std::chrono;

namespace {

struct Stats {
  double mean_us, p50_us, p99_us;
};

Stats summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {sum / us.size(), us[us.size() / 2], us[us.size() * 99 / 100]};
}

template <class F>
Stats timeEach(int rounds, F&& fn) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto begin = steady_clock::now();
    fn();
    us.push_back(duration<double, std::micro>(steady_clock::now() - begin).count());
  }
  return summarise(std::move(us));
}

void row(const char* what, const Stats& s) {
  std::printf("| %s | %.1f µs | %.1f µs | %.1f µs |\n", what, s.mean_us, s.p50_us, s.p99_us);
}

// A node with an outbound of a realistic size (VLESS over TLS).
app::Node benchNode(int i) {
  const std::string id = "node-" + std::to_string(i);
  return app::Node{id, "节点 " + std::to_string(i), "R" + std::to_string(i % 12), i % 3 == 0,
                   R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"n)" + std::to_string(i) +
                       R"(.example.net","port":443,"users":[{"id":"0f8e7d6c-5b4a-4321-9876-0123456789ab","encryption":"none","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"n)" +
                       std::to_string(i) + R"(.example.net","fingerprint":"chrome"}}})"};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orv-bench-controller-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::setenv("LOCALAPPDATA", (root + "/local").c_str(), 1);
  ::setenv("ORVANTA_DEV_KEY_DIR", (root + "/keys").c_str(), 1);
  ::setenv("ORVANTA_PIPE", (root + "/fake.sock").c_str(), 1);

  auto store = app::OpenStore();
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 1;
  }
  std::vector<app::Node> nodes;
  for (int i = 0; i < 200; ++i) nodes.push_back(benchNode(i));
  (void)(*store)->WriteCacheRaw(app::kNodesCache, app::EncodeNodeList(nodes));
  app::ApiOptions api = app::DefaultApiOptions();
  api.bases = "https://127.0.0.1:9";
  auto controller = app::NewController(*store, app::NewAccount(app::NewApi(*store, api), *store),
                                       app::ControllerOptions{[] { return Error::New("not installed"); }, ""});

  // Every node measured (a fifth of them failed), as after the node list was opened.
  {
    test::FakeChannel fake(root + "/fake.sock", [](const ipc::Request& r) {
      return ipc::Response{"", std::nullopt, static_cast<std::int64_t>(r.outbound.size() % 5 == 0 ? -1 : r.outbound.size() % 300)};
    });
    controller->MeasureAll(Context());
  }

  std::printf("| measure (200 nodes) | mean | p50 | p99 |\n|---|---|---|---|\n");
  row("View()", timeEach(5000, [&] { (void)controller->View(); }));
  std::size_t bytes = 0;
  row("View() encoded as the page gets it", timeEach(5000, [&] { bytes = app::EncodeView(controller->View()).dump().size(); }));
  std::printf("\nview text: %zu bytes\n\n", bytes);

  // One poll against the real service (no tunnel: the status of an idle service).
  test::ServiceDir dir;
  ::setenv("ORVANTA_PIPE", dir.socket().c_str(), 1);
  test::ServiceProcess service(dir, {"debug"});
  if (!service.waitListening()) {
    std::fprintf(stderr, "service did not start:\n%s\n", service.output().c_str());
    return 1;
  }
  controller->poll(Context());  // first connection out of the way
  std::printf("| measure | mean | p50 | p99 |\n|---|---|---|---|\n");
  row("poll() round trip to `service debug`", timeEach(500, [&] { controller->poll(Context()); }));
  if (controller->View().service != "ok") std::fprintf(stderr, "the service did not answer the polls\n");
  service.stop(SIGINT);

  controller.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
