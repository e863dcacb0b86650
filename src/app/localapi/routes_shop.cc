// The purchase endpoints: plans, payment options, orders and the payment claim.
// Backend answers pass through unchanged.
#include "app/localapi/routes_parts.h"

namespace orv::app {

void shopRoutes(routeTable& t) {
  auto account = t.deps.Account;
  auto api = t.deps.Api;
  auto ctl = t.deps.Ctl;
  Context app_ctx = t.app_ctx;
  auto tasks = t.tasks;
  // The plan list is public: no access token.
  t.value("GET /api/plans", [api](const Context& ctx, const WebRequest&) -> Result<std::string> {
    std::string raw;
    if (Error e = api->Request(ctx, "GET", "/v1/plans", "", std::nullopt, IntoRaw(raw))) return e;
    return raw;
  });
  t.value("GET /api/pay/options", [account](const Context& ctx, const WebRequest&) {
    return callBackend(*account, ctx, "GET", "/v1/pay/options", std::nullopt);
  });
  t.value("POST /api/orders", [account](const Context& ctx, const WebRequest& req) -> Result<std::string> {
    std::string plan_id, chain, token;
    if (Error e = readBody(req, {{"planId", &plan_id}, {"chain", &chain}, {"token", &token}})) return e;
    return callBackend(*account, ctx, "POST", "/v1/orders",
                       Json{{"planId", plan_id}, {"chain", chain}, {"token", token}});
  });
  t.value("GET /api/orders/{id}", requireOrderId([account](const Context& ctx, const WebRequest& req) {
            return callBackend(*account, ctx, "GET", "/v1/orders/" + req.Param("id"), std::nullopt);
          }));
  t.value("POST /api/orders/{id}/claim",
          requireOrderId([account, ctl, app_ctx, tasks](const Context& ctx,
                                                        const WebRequest& req) -> Result<std::string> {
            std::string tx_hash;
            if (Error e = readBody(req, {{"txHash", &tx_hash}})) return e;
            auto answer = callBackend(*account, ctx, "POST", "/v1/orders/" + req.Param("id") + "/claim",
                                      Json{{"txHash", tx_hash}});
            if (answer) startRefreshMe(*tasks, app_ctx, ctl);
            return answer;
          }));
}

}  // namespace orv::app
