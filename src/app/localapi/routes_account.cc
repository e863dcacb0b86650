// The e-mail binding endpoints: send a code, verify it (which may recover an
// earlier account).
#include "app/localapi/routes_parts.h"

namespace orv::app {

void accountRoutes(routeTable& t) {
  auto account = t.deps.Account;
  auto ctl = t.deps.Ctl;
  Context app_ctx = t.app_ctx;
  auto tasks = t.tasks;
  t.value("POST /api/email/code", [account](const Context& ctx, const WebRequest& req) -> Result<std::string> {
    std::string email;
    if (Error e = readBody(req, {{"email", &email}})) return e;
    if (Error e = account->SendEmailCode(ctx, trimSpace(email))) return e;
    return std::string(R"({"ok":true})");
  });
  t.value("POST /api/email/verify",
          [account, ctl, app_ctx, tasks](const Context& ctx, const WebRequest& req) -> Result<std::string> {
            std::string email, code;
            if (Error e = readBody(req, {{"email", &email}, {"code", &code}})) return e;
            auto result = account->VerifyEmail(ctx, trimSpace(email), trimSpace(code));
            if (!result) return result.error();
            startRecovery(*tasks, app_ctx, ctl, result->recovered);
            return Json{{"recovered", result->recovered}, {"trialBonus", result->trial_bonus}}.dump();
          });
}

}  // namespace orv::app
