// The subscription link endpoints. A reset changes the node credentials, so the
// node list is fetched again and a live tunnel reconnects.
#include "app/localapi/routes_parts.h"

namespace orv::app {

void subRoutes(routeTable& t) {
  auto account = t.deps.Account;
  auto ctl = t.deps.Ctl;
  Context app_ctx = t.app_ctx;
  auto tasks = t.tasks;
  t.value("GET /api/sub", [account](const Context& ctx, const WebRequest&) {
    return callBackend(*account, ctx, "GET", "/v1/sub", std::nullopt);
  });
  t.value("POST /api/sub/reset", [account, ctl, app_ctx, tasks](const Context& ctx, const WebRequest&) {
    auto answer = callBackend(*account, ctx, "POST", "/v1/sub/reset", std::nullopt);
    if (answer) startNodeReload(*tasks, app_ctx, ctl, "重置订阅后刷新节点失败：");
    return answer;
  });
}

}  // namespace orv::app
