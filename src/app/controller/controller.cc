#include "app/controller/controller.h"

#include <charconv>

#include "base/dev_env.h"
#include "base/logger.h"
#include "build_settings.h"
#include "platform/service_manager.h"

namespace orv::app {
namespace {

// Dev builds: ORVANTA_DEV_WATCH_SPEEDUP=N makes the node watch's waits N times
// shorter, for the page's tests of a dead node.
int watchSpeedup() {
  auto text = DevOverride("ORVANTA_DEV_WATCH_SPEEDUP");
  if (!text) return 1;
  int n = 1;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  return ec == std::errc() && end == text->data() + text->size() && n > 1 ? n : 1;
}

ControllerOptions withDefaults(ControllerOptions o) {
  if (!o.start_service) {
    o.start_service = [] { return platform::StartInstalledService(settings::kServiceName); };
  }
  if (o.probe_url.empty()) o.probe_url = DevOverride("ORVANTA_DEV_PROBE_URL").value_or(settings::kProbeUrl);
  if (!o.watch_clock) o.watch_clock = SteadyWatchClock(watchSpeedup());
  return o;
}

std::vector<Node> cachedNodes(const Store& store) {
  auto text = store.ReadCacheRaw(kNodesCache);
  if (!text) return {};
  auto nodes = DecodeNodeList(*text);
  return nodes ? std::move(*nodes) : std::vector<Node>{};
}

}  // namespace

std::string TrayText(std::string_view state, const std::optional<Node>& current) {
  if (state == kStateConnecting) return "Orvanta：连接中";
  if (state == kStateConnected) {
    return current ? "Orvanta：已连接 · " + current->name : "Orvanta：已连接";
  }
  if (state == kStateFailed) return "Orvanta：连接失败";
  return "Orvanta：未连接";
}

std::shared_ptr<Controller> NewController(std::shared_ptr<Store> store, std::shared_ptr<Account> account,
                                          ControllerOptions options) {
  return std::shared_ptr<Controller>(
      new Controller(std::move(store), std::move(account), withDefaults(std::move(options))));
}

Controller::Controller(std::shared_ptr<Store> store, std::shared_ptr<Account> account,
                       ControllerOptions options)
    : store_(std::move(store)),
      account_(std::move(account)),
      startService_(std::move(options.start_service)),
      probeUrl_(std::move(options.probe_url)),
      clock_(std::move(options.watch_clock)),
      nodes_(cachedNodes(*store_)),
      life_(Context::Background().WithCancel()) {}

Controller::~Controller() {
  life_.Cancel();
  tasks_.wait();
}

void Controller::SetOnChange(ChangeCallback fn) {
  std::lock_guard lk(mu_);
  onChange_ = std::move(fn);
}

ipc::CallResult Controller::callService(const Context& ctx, std::string_view op, std::string_view config,
                                        std::string_view outbound, std::string_view url,
                                        std::int32_t timeoutMs) {
  ipc::CallResult r = ipc::Call(ctx, op, config, outbound, url, timeoutMs);
  if (!r.error.Is(ipc::ErrNotRunning)) return r;
  if (Error err = startService()) {
    log::Print("启动服务失败：" + err.message());
    return {std::nullopt, ipc::ErrNotRunning};
  }
  // A freshly started service gets about five seconds to open its channel.
  for (int i = 0; i < kStartRetries; ++i) {
    if (ctx.WaitFor(kStartRetryEvery)) return {std::nullopt, ctx.Err()};
    r = ipc::Call(ctx, op, config, outbound, url, timeoutMs);
    if (!r.error.Is(ipc::ErrNotRunning)) return r;
  }
  return {std::nullopt, ipc::ErrNotRunning};
}

Error Controller::startService() { return startService_(); }

void Controller::setState(std::string state, std::string message) {
  std::lock_guard lk(mu_);
  setStateLocked(std::move(state), std::move(message));
}

void Controller::setStateLocked(std::string state, std::string message) {
  state_ = std::move(state);
  message_ = std::move(message);
  notifyLocked();
}

void Controller::notifyLocked() {
  if (!onChange_) return;
  // The callback runs on a task of its own, never under mu_.
  tasks_.go([fn = onChange_, state = state_, tray = TrayText(state_, current_)] { fn(state, tray); });
}

}  // namespace orv::app
