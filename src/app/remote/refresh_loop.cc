#include "app/remote/refresh_loop.h"

#include <string>

#include "base/logger.h"

namespace orv::app {

void refreshLoop(const Context& ctx, Remote& remote, Updater& updater, Clock::duration every) {
  while (!ctx.Done()) {
    if (Error e = remote.Refresh(ctx)) log::Print("热更新配置拉取失败：" + e.message());
    if (Error e = updater.Check(ctx)) log::Print("检查更新失败：" + e.message());
    if (ctx.WaitFor(every)) return;
  }
}

}  // namespace orv::app
