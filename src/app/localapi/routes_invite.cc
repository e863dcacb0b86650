// The invitation endpoints: the user's record and redeeming someone's code.
#include "app/localapi/routes_parts.h"

namespace orv::app {

void inviteRoutes(routeTable& t) {
  auto account = t.deps.Account;
  t.value("GET /api/invite", [account](const Context& ctx, const WebRequest&) {
    return callBackend(*account, ctx, "GET", "/v1/invite", std::nullopt);
  });
  t.value("POST /api/invite/redeem", [account](const Context& ctx, const WebRequest& req) -> Result<std::string> {
    std::string code;
    if (Error e = readBody(req, {{"code", &code}})) return e;
    return callBackend(*account, ctx, "POST", "/v1/invite/redeem", Json{{"code", trimSpace(code)}});
  });
}

}  // namespace orv::app
