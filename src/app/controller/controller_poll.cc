// The poll loop: once a second a status exchange with the service, which keeps
// the service banner, the rates and the state in step with the real tunnel.
#include "app/controller/controller.h"
#include "app/store/api_json.h"

namespace orv::app {
namespace {

// Reads a counter of the statistics text; anything unreadable counts as 0.
std::int64_t counter(const Json& stats, const char* key) {
  std::int64_t v = 0;
  if (stats.is_object() && ReadInt64(stats, key, v)) return 0;
  return v;
}

}  // namespace

void Controller::Run(const Context& ctx) {
  // Only to start the service when its channel is missing, and wait for it.
  (void)callService(ctx, "status", "", "", "", 0);
  tasks_.go([this, ctx] { refreshMe(ctx); });
  tasks_.go([this, ctx] { (void)refreshNodes(ctx); });
  tasks_.go([this, ctx] { watch(ctx); });

  auto next = Clock::now() + kPollEvery;
  for (;;) {
    poll(ctx);
    bool refreshDue;
    {
      std::lock_guard lk(mu_);
      refreshDue = !meAt_ || Clock::now() - *meAt_ > kMeRefreshAfter;
    }
    if (refreshDue) tasks_.go([this, ctx] { refreshMe(ctx); });

    // A ticker: when the poll ran past ticks, one of them is held (the next poll
    // follows at once) and the later ones are dropped.
    auto now = Clock::now();
    if (now < next) {
      if (ctx.WaitFor(next - now)) return;
      next += kPollEvery;
    } else {
      next += (now - next) / kPollEvery * kPollEvery + kPollEvery;
      if (ctx.Done()) return;
    }
  }
}

void Controller::poll(const Context& ctx) {
  ipc::CallResult r = ipc::Call(ctx, "status", "", "", "", 0);

  std::lock_guard lk(mu_);
  if (r.error.Is(ipc::ErrNotRunning)) {
    service_ = kServiceMissing;
    return;
  }
  // The service always answers a status with its record; an answer without one
  // is as unusable as an error answer.
  if (r.error || !r.response || !r.response->status) {
    service_ = kServiceError;
    return;
  }
  service_ = kServiceOk;
  const ipc::Status& status = *r.response->status;

  if (status.running && (state_ == kStateIdle || state_ == kStateFailed)) resumeLocked(status.since);
  if (!status.running && state_ == kStateConnected && !stopping_) {
    ++tunnel_;
    endHealLocked();  // nothing left to heal; the user's retry starts afresh
    setStateLocked(kStateFailed, status.error.empty() ? "连接已中断" : "连接已中断：" + status.error);
  }

  if (status.running) {
    countLocked(status.stats);
  } else {
    lastAt_.reset();
    upRate_ = downRate_ = total_ = 0;
  }
}

// A tunnel the app did not start in this run (after an app restart, or the old
// tunnel after a failed reconnect): shown as connected through the node of the
// last successful connect. The message stays as it was.
void Controller::resumeLocked(std::int64_t since) {
  state_ = kStateConnected;
  since_ = since;
  ++tunnel_;
  if (auto text = store_->ReadCacheRaw(kSessionCache)) {
    auto session = DecodeSession(*text);
    if (session && !session->id.empty()) current_ = std::move(*session);
  }
  notifyLocked();
}

void Controller::countLocked(std::string_view statsText) {
  auto stats = ParseJson(statsText);
  const Json parsed = stats ? std::move(*stats) : Json();
  const std::int64_t up = counter(parsed, "uplink");
  const std::int64_t down = counter(parsed, "downlink");
  const Clock::time_point now = Clock::now();

  if (lastAt_) {
    const double secs = std::chrono::duration<double>(now - *lastAt_).count();
    // Counters going backwards mean a new engine: this tick keeps the old rates.
    if (secs > 0 && up >= lastUp_ && down >= lastDown_) {
      upRate_ = static_cast<std::int64_t>(static_cast<double>(up - lastUp_) / secs);
      downRate_ = static_cast<std::int64_t>(static_cast<double>(down - lastDown_) / secs);
    }
  }
  lastUp_ = up;
  lastDown_ = down;
  lastAt_ = now;
  total_ = up + down;
}

}  // namespace orv::app
