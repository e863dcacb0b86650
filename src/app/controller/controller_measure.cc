// Latency through each node, measured by the service with a temporary engine,
// and the automatic node choice built on it.
#include <algorithm>
#include <atomic>
#include <thread>

#include "app/controller/controller.h"

namespace orv::app {

void Controller::MeasureAll(const Context& ctx) {
  if (BeginMeasure()) RunMeasure(ctx);
}

bool Controller::BeginMeasure() {
  std::lock_guard lk(mu_);
  if (measuring_) return false;  // one pass at a time; a second request changes nothing
  measuring_ = true;
  return true;
}

void Controller::RunMeasure(const Context& ctx) {
  std::vector<Node> nodes;
  {
    std::lock_guard lk(mu_);
    nodes = nodes_;  // nodes listed later wait for the next pass
  }

  // A fixed set of workers taking the nodes in list order keeps at most
  // kMeasureInFlight measurements (and channel connections) open at once.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < nodes.size(); i = next++) measureOne(ctx, nodes[i]);
  };
  std::vector<std::thread> workers;
  const std::size_t count = std::min<std::size_t>(kMeasureInFlight, nodes.size());
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back(worker);
  for (std::thread& t : workers) t.join();

  std::lock_guard lk(mu_);
  measuring_ = false;
}

void Controller::measureOne(const Context& ctx, const Node& node) {
  ipc::CallResult r = callService(ctx, "measure", "", node.outbound, probeUrl_, kMeasureTimeoutMs);
  // The service reports a failed probe as -1 itself; a failed exchange is one too.
  const std::int64_t delay = r.error || !r.response ? -1 : r.response->delay;
  std::lock_guard lk(mu_);
  latency_[node.id] = delay;
}

Node Controller::best(const std::vector<Node>& list) {
  std::lock_guard lk(mu_);
  const Node* chosen = nullptr;
  std::int64_t lowest = 0;
  for (const Node& n : list) {
    auto it = latency_.find(n.id);
    if (it == latency_.end() || it->second < 0) continue;
    // Strictly lower only: of equal latencies the first in list order wins.
    if (chosen == nullptr || it->second < lowest) {
      chosen = &n;
      lowest = it->second;
    }
  }
  return chosen != nullptr ? *chosen : list.front();
}

}  // namespace orv::app
