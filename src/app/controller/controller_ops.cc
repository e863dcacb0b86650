// The user's operations: connect, disconnect, the toggle and the reconnect that
// start them, the mode and node choices, and the account summary.
#include "app/controller/controller.h"

#include "app/backend/api_error.h"
#include "base/logger.h"
#include "base/quote.h"

namespace orv::app {
namespace {

std::int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void Controller::Connect(const Context& ctx) {
  endHeal();
  std::lock_guard ops(ops_);
  (void)connectHeld(ctx, std::nullopt, false);
}

Error Controller::connectHeld(const Context& ctx, const std::optional<Node>& chosen, bool quietOnCancel) {
  setState(kStateConnecting, "");

  auto prepared = prepare(ctx, chosen);
  Error err = prepared.error();
  if (!err) err = callService(ctx, "start", prepared->config, "", "", 0).error;
  if (err) {
    log::Print("连接失败：" + err.message());
    if (quietOnCancel && ctx.Done()) return err;
    setState(kStateFailed, err.Is(ipc::ErrNotRunning) ? "后台服务未运行，请重新安装 Orvanta" : userMessage(err));
    return err;
  }

  (void)store_->WriteCacheRaw(kSessionCache, EncodeSession(prepared->node));
  {
    std::lock_guard lk(mu_);
    current_ = prepared->node;
    since_ = unixMillis();
    lastAt_.reset();  // the rates keep their values until the next readings
    ++tunnel_;
    setStateLocked(kStateConnected, "");
  }
  tasks_.go([this] { refreshMe(life_); });
  return {};
}

void Controller::Disconnect(const Context& ctx) {
  endHeal();  // before the lock: a heal's reconnect holding it gives up at once
  std::lock_guard ops(ops_);
  {
    // Set first, so a poll that sees the engine gone does not call it a drop.
    std::lock_guard lk(mu_);
    stopping_ = true;
    ++tunnel_;
    setStateLocked(kStateDisconnecting, "");
  }
  Error err = callService(ctx, "stop", "", "", "", 0).error;

  std::lock_guard lk(mu_);
  stopping_ = false;
  // No service means no tunnel either.
  if (err && !err.Is(ipc::ErrNotRunning)) {
    setStateLocked(kStateFailed, "断开失败：" + err.message());
  } else {
    setStateLocked(kStateIdle, "");
  }
}

void Controller::Toggle(const Context& ctx) {
  std::string state;
  {
    std::lock_guard lk(mu_);
    state = state_;
  }
  if (state == kStateIdle || state == kStateFailed) {
    tasks_.go([this, ctx] { Connect(ctx); });
  } else if (state == kStateConnected) {
    tasks_.go([this, ctx] { Disconnect(ctx); });
  }
}

void Controller::Reload(const Context& ctx) {
  bool connected;
  {
    std::lock_guard lk(mu_);
    connected = state_ == kStateConnected;
  }
  if (connected) tasks_.go([this, ctx] { Connect(ctx); });
}

Error Controller::SetMode(const Context& ctx, const std::string& mode) {
  if (mode != kModeSmart && mode != kModeGlobal) return Error::New("未知模式 " + GoQuote(mode));
  if (Error err = store_->UpdateSettings([&mode](Settings& s) { s.mode = mode; })) return err;
  reloadChoice(ctx);
  return {};
}

Error Controller::SetNode(const Context& ctx, const std::string& id) {
  if (Error err = store_->UpdateSettings([&id](Settings& s) { s.node_id = id; })) return err;
  reloadChoice(ctx);
  return {};
}

void Controller::reloadChoice(const Context& ctx) {
  // A heal under way gives way to the user's choice; its reconnect may have
  // left the state "connecting", where Reload would not connect.
  if (endHeal()) {
    tasks_.go([this, ctx] { Connect(ctx); });
  } else {
    Reload(ctx);
  }
}

void Controller::refreshMe(const Context& ctx) {
  auto me = account_->Me(ctx);
  std::lock_guard lk(mu_);
  meAt_ = Clock::now();
  if (!me) {
    meError_ = userMessage(me.error());
    return;
  }
  me_ = std::move(*me);
  meError_.clear();
}

}  // namespace orv::app
