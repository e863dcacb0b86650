// The node watch: while connected, the service measures the tunnel's node now
// and then. A node that stops answering is healed: with the automatic choice the
// app moves to the best other node, with a node picked by hand it retries that
// node with growing pauses and reconnects once it answers. Runs on a task of its
// own, so the once-a-second poll never waits for it; its reconnect is a connect
// like the user's, under ops_.
#include <algorithm>

#include "app/controller/controller.h"
#include "base/logger.h"
#include "base/quote.h"

namespace orv::app {

void Controller::watch(const Context& ctx) {
  int failures = 0;
  std::uint64_t counted = 0;  // the tunnel the failures were counted on
  for (;;) {
    if (!clock_->Sleep(ctx, failures > 0 ? kRecheckEvery : kCheckEvery)) return;
    std::optional<Node> node;
    std::uint64_t tunnel = 0;
    {
      std::lock_guard lk(mu_);
      if (state_ == kStateConnected && current_ && !stopping_) {
        node = current_;
        tunnel = tunnel_;
      }
    }
    if (!node) {
      failures = 0;
      continue;
    }
    if (tunnel != counted) {
      failures = 0;
      counted = tunnel;
    }
    const std::optional<std::int64_t> delay = checkNode(ctx, *node);
    bool sameTunnel;
    {
      std::lock_guard lk(mu_);
      sameTunnel = tunnel_ == tunnel;
    }
    // No verdict when the tunnel changed meanwhile or the service could not be asked.
    if (!sameTunnel || !delay) continue;
    if (*delay >= 0) {
      failures = 0;
      continue;
    }
    if (++failures < kFailedChecksToHeal) continue;
    failures = 0;
    heal(ctx, *node, tunnel);
  }
}

std::optional<std::int64_t> Controller::checkNode(const Context& ctx, const Node& node) {
  // Like the poll, a background check never starts the service.
  ipc::CallResult r = ipc::Call(ctx, "measure", "", node.outbound, probeUrl_, kMeasureTimeoutMs);
  if (!r.response) return std::nullopt;
  // An error answer is the service's verdict too: its engine could not use the node.
  const std::int64_t delay = r.error ? -1 : r.response->delay;
  std::lock_guard lk(mu_);
  latency_[node.id] = delay;
  return delay;
}

void Controller::heal(const Context& ctx, const Node& dead, std::uint64_t tunnel) {
  const bool automatic = store_->Settings().node_id == kNodeAuto;
  const Context hc = ctx.WithCancel();
  {
    std::lock_guard lk(mu_);
    if (tunnel_ != tunnel || state_ != kStateConnected) return;
    healCtx_ = hc;
    setAside_[dead.id] = clock_->Now() + kSetAsideFor;
  }
  log::Print("节点无响应：" + GoQuote(dead.name));

  Clock::duration pause = kRetryFirst;
  // The automatic choice looks for another node at once; a node picked by hand
  // gets a pause before its first retry.
  for (bool first = automatic;; first = false) {
    if (!first) {
      if (!healLine(hc, HealLine::kWaiting, "", pause)) break;
      if (!clock_->Sleep(hc, pause)) break;
      pause = std::min<Clock::duration>(pause * 2, kRetryMax);
    }
    std::optional<Node> target = automatic ? findOther(ctx, hc, dead) : retrySame(hc, dead);
    if (hc.Done()) break;
    if (target) {
      healConnect(hc, *target, target->id != dead.id);
      break;
    }
  }

  std::lock_guard lk(mu_);
  // Only one heal runs at a time (this task), so what is set is this one's.
  healCtx_.reset();
  if (healLine_ != HealLine::kMoved) healLine_ = HealLine::kNone;
  hc.Cancel();
}

std::optional<Node> Controller::findOther(const Context& ctx, const Context& hc, const Node& dead) {
  if (!healLine(hc, HealLine::kSearching)) return std::nullopt;
  // Under the watch's context, not the heal's: a pass cut off by the user's
  // operation would record every node it had not reached as failed, and that
  // operation's own choice reads these results.
  MeasureAll(ctx);

  std::vector<Node> others;
  {
    std::lock_guard lk(mu_);
    for (const Node& n : eligibleLocked(nodes_)) {
      if (n.id != dead.id) others.push_back(n);
    }
  }
  auto answered = [this](const Node& n) {
    std::lock_guard lk(mu_);
    auto it = latency_.find(n.id);
    return it != latency_.end() && it->second >= 0;
  };
  if (!others.empty()) {
    Node chosen = best(others);
    if (answered(chosen)) return chosen;
  }
  // No other node answers, but this one does again.
  if (answered(dead)) {
    std::lock_guard lk(mu_);
    setAside_.erase(dead.id);
    return dead;
  }
  return std::nullopt;
}

std::optional<Node> Controller::retrySame(const Context& ctx, const Node& dead) {
  if (!healLine(ctx, HealLine::kRetrying)) return std::nullopt;
  const std::optional<std::int64_t> delay = checkNode(ctx, dead);
  if (!delay || *delay < 0) return std::nullopt;
  std::lock_guard lk(mu_);
  setAside_.erase(dead.id);
  return dead;
}

void Controller::healConnect(const Context& ctx, const Node& target, bool moved) {
  std::lock_guard ops(ops_);
  // The user's operation that ended the heal may have come first.
  if (!healLine(ctx, moved ? HealLine::kMoving : HealLine::kBack, target.name)) return;
  log::Print((moved ? "换到节点：" : "节点已恢复，重新连接：") + GoQuote(target.name));
  if (connectHeld(ctx, target, true)) return;
  if (moved) (void)healLine(ctx, HealLine::kMoved, target.name);  // stays while this tunnel runs
}

bool Controller::healLine(const Context& ctx, HealLine line, std::string node, Clock::duration retryIn) {
  std::lock_guard lk(mu_);
  // A heal that was ended leaves the line as its ender set it.
  if (ctx.Done()) return false;
  healLine_ = line;
  healNode_ = std::move(node);
  healRetryAt_ = clock_->Now() + retryIn;
  return true;
}

bool Controller::endHeal() {
  std::lock_guard lk(mu_);
  return endHealLocked();
}

bool Controller::endHealLocked() {
  const bool underWay = healCtx_.has_value();
  if (healCtx_) healCtx_->Cancel();
  healCtx_.reset();
  healLine_ = HealLine::kNone;
  return underWay;
}

std::vector<Node> Controller::eligibleLocked(const std::vector<Node>& list) {
  const Clock::time_point now = clock_->Now();
  std::vector<Node> out;
  for (const Node& n : list) {
    auto it = setAside_.find(n.id);
    if (it == setAside_.end() || it->second <= now) out.push_back(n);
  }
  return out.empty() ? list : out;
}

std::string Controller::healTextLocked() {
  // A line about the tunnel, shown only while there is one.
  if (state_ != kStateConnected && state_ != kStateConnecting) return "";
  switch (healLine_) {
    case HealLine::kNone:
      return "";
    case HealLine::kSearching:
      return "节点无响应，正在寻找其他节点";
    case HealLine::kMoving:
      return "节点无响应，正在切换到 " + healNode_;
    case HealLine::kMoved:
      return "原节点无响应，已切换到 " + healNode_;
    case HealLine::kWaiting: {
      // Whole seconds left, rounded up, so the count never shows 0.
      const auto left = healRetryAt_ - clock_->Now();
      const auto secs = std::max<std::int64_t>(
          1, std::chrono::ceil<std::chrono::seconds>(left).count());
      return "节点无响应，" + std::to_string(secs) + " 秒后重试";
    }
    case HealLine::kRetrying:
      return "节点无响应，正在重试";
    case HealLine::kBack:
      return "节点已恢复，正在重新连接";
  }
  return "";
}

}  // namespace orv::app
