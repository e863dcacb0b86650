#include "service/tunnel_state.h"

#include "base/logger.h"
#include "base/quote.h"
#include "bridge/bridge.h"
#include "build_settings.h"
#include "service/sanitize.h"

namespace orv::service {

tunnelState::tunnelState(std::string programDir)
    : programDir_(std::move(programDir)), engineLogPath_(programDir_ + "/logs/engine.log") {}

Error tunnelState::start(std::string_view config) {
  std::lock_guard lk(mu_);
  auto doc = sanitize(config, engineLogPath_);
  if (!doc) {
    lastError_ = doc.error().message();
    log::Print("拒绝配置：" + lastError_);
    return doc.error();
  }
  // Replacing a tunnel is not a disconnect: no "隧道已断开" here.
  (void)bridge::Stop();
  bridge::SetAssetDir(programDir_);
  auto began = std::chrono::steady_clock::now();
  if (Error e = bridge::Start(*doc, -1)) {
    lastError_ = e.message();
    log::Print("启动失败：" + lastError_);
    return e;
  }
  startedAt_ = std::chrono::system_clock::now();
  lastError_.clear();
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  log::Print("隧道已启动，用时 " + FormatDuration(took));
  return {};
}

void tunnelState::stop() {
  std::lock_guard lk(mu_);
  if (!bridge::IsRunning()) return;
  if (Error e = bridge::Stop()) log::Print("停止：" + e.message());
  log::Print("隧道已断开");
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
