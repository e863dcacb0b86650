// The background tasks the local API's endpoints start.
#include "app/localapi/routes_parts.h"

#include "base/logger.h"

namespace orv::app {

void startMeasure(taskGroup& tasks, const Context& ctx, std::shared_ptr<Controller> ctl) {
  // Marked here, so the view the endpoint answers with already says "measuring".
  if (!ctl->BeginMeasure()) return;
  tasks.go([ctx, ctl = std::move(ctl)] { ctl->RunMeasure(ctx); });
}

void startRefreshMe(taskGroup& tasks, const Context& ctx, std::shared_ptr<Controller> ctl) {
  tasks.go([ctx, ctl = std::move(ctl)] { ctl->refreshMe(ctx); });
}

namespace {

void reloadNodes(const Context& ctx, Controller& ctl, const std::string& failure_prefix) {
  if (Error e = ctl.refreshNodes(ctx).second) log::Print(failure_prefix + e.message());
  ctl.Reload(ctx);
}

}  // namespace

void startNodeReload(taskGroup& tasks, const Context& ctx, std::shared_ptr<Controller> ctl,
                     std::string failure_prefix) {
  tasks.go([ctx, ctl = std::move(ctl), prefix = std::move(failure_prefix)] {
    reloadNodes(ctx, *ctl, prefix);
  });
}

void startRecovery(taskGroup& tasks, const Context& ctx, std::shared_ptr<Controller> ctl,
                   bool recovered) {
  tasks.go([ctx, ctl = std::move(ctl), recovered] {
    if (recovered) reloadNodes(ctx, *ctl, "找回后刷新节点失败：");
    ctl->refreshMe(ctx);
  });
}

}  // namespace orv::app
