// The connection's endpoints: the polled view, toggle, mode, node, measuring and
// the account summary refresh.
#include "app/controller/controller_view.h"
#include "app/localapi/router_respond.h"
#include "app/localapi/routes_parts.h"

namespace orv::app {

void connectionRoutes(routeTable& t) {
  auto ctl = t.deps.Ctl;
  Context app_ctx = t.app_ctx;
  auto tasks = t.tasks;
  t.direct("GET /api/view", [ctl](const WebRequest&, WebResponse& res) {
    respondJSON(res, 200, EncodeView(ctl->View()));
  });
  t.action("/api/toggle", [ctl, app_ctx](const WebRequest&) {
    ctl->Toggle(app_ctx);
    return Error();
  });
  t.action("/api/mode", [ctl, app_ctx](const WebRequest& req) {
    return ctl->SetMode(app_ctx, req.Query("m"));
  });
  t.action("/api/node", [ctl, app_ctx](const WebRequest& req) {
    return ctl->SetNode(app_ctx, req.Query("id"));
  });
  t.action("/api/measure", [ctl, app_ctx, tasks](const WebRequest&) {
    startMeasure(*tasks, app_ctx, ctl);
    return Error();
  });
  t.action("/api/me", [ctl, app_ctx, tasks](const WebRequest&) {
    startRefreshMe(*tasks, app_ctx, ctl);
    return Error();
  });
}

}  // namespace orv::app
