#include "service/tunnel_state.h"

#include "base/logger.h"
#include "base/quote.h"
#include "bridge/bridge.h"
#include "build_settings.h"
#include "service/sanitize.h"

namespace orv::service {

tunnelState::tunnelState(std::string programDir)
    : programDir_(std::move(programDir)), engineLogPath_(programDir_ + "/logs/engine.log") {}

void tunnelState::fail(const std::string& logPrefix, const Error& e) {
  {
    std::lock_guard lk(mu_);
    lastError_ = e.message();
  }
  log::Print(logPrefix + e.message());
}

Error tunnelState::start(std::string_view config, ipc::Status* after) {
  std::lock_guard op(opMu_);
  // Every way out reports while the operation lock is still held.
  struct Report {
    tunnelState* state;
    ipc::Status* out;
    ~Report() {
      if (out) *out = state->status();
    }
  } report{this, after};
  auto doc = sanitize(config, engineLogPath_);
  if (!doc) {
    fail("拒绝配置：", doc.error());
    return doc.error();
  }
  Context attempt = life_.WithCancel();
  {
    std::lock_guard lk(attemptMu_);
    attempt_ = attempt;
  }
  bridge::SetAssetDir(programDir_);
  auto began = std::chrono::steady_clock::now();
  // The running tunnel still carries the nodes' name lookups meanwhile.
  auto prepared = bridge::Prepare(*doc, attempt);
  // Replacing a tunnel is not a disconnect: no "隧道已断开" here, and its
  // block stays until the new tunnel is in.
  if (!prepared) {
    {
      std::lock_guard lk(mu_);
      (void)bridge::StopKeepingBlock();
    }
    fail("启动失败：", prepared.error());
    return prepared.error();
  }
  Error launched;
  {
    std::lock_guard lk(mu_);
    (void)bridge::StopKeepingBlock();
    launched = attempt.Err();  // a stop or shutdown that came while preparing
    if (!launched) launched = bridge::Launch(std::move(*prepared), -1);
    if (launched) {
      lastError_ = launched.message();
    } else {
      startedAt_ = std::chrono::system_clock::now();
      lastError_.clear();
    }
  }
  if (launched) {
    log::Print("启动失败：" + launched.message());
    return launched;
  }
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  log::Print("隧道已启动，用时 " + FormatDuration(took));
  return {};
}

void tunnelState::stop() {
  {
    std::lock_guard lk(attemptMu_);
    attempt_.Cancel();
  }
  std::lock_guard op(opMu_);
  Error err;
  bool running, held;
  {
    std::lock_guard lk(mu_);
    running = bridge::IsRunning();
    held = bridge::BlockHeld();
    if (!running && !held) {
      // The user's disconnect also lifts a block a crashed run left in the
      // system (Windows keeps it in persistent filters).
      if (Error e = bridge::RemoveKeptBlock()) log::Print("停止：" + e.message());
      return;
    }
    err = bridge::Stop();
  }
  if (err) log::Print("停止：" + err.message());
  // A block held with no tunnel (after a crash or a failed start) was the
  // tunnel as far as the user could tell.
  log::Print("隧道已断开");
}

void tunnelState::shutdown() {
  life_.Cancel();
  stop();
}

ipc::Status tunnelState::status() {
  std::lock_guard lk(mu_);
  ipc::Status s;
  s.running = bridge::IsRunning();
  s.error = lastError_;
  s.version = settings::kVersionName;
  if (s.running) {
    s.since = std::chrono::duration_cast<std::chrono::milliseconds>(startedAt_.time_since_epoch()).count();
    s.stats = bridge::QueryStats();
  }
  return s;
}

}  // namespace orv::service
