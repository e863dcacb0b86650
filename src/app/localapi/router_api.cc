#include "app/localapi/router_api.h"

#include "app/backend/api_error.h"
#include "app/localapi/qr.h"

namespace orv::app {

void respondError(WebResponse& res, const Error& err) {
  respondJSON(res, 400, Json{{"error", userMessage(err)}});
}

Error actionRoute(Router& router, std::string_view path, Action action, ViewFn view) {
  return router.Handle("POST " + std::string(path),
                       [action = std::move(action), view = std::move(view)](
                           const WebRequest& req, WebResponse& res) {
                         if (Error e = action(req)) {
                           respondError(res, e);
                           return;
                         }
                         respondJSON(res, 200, view());
                       });
}

Handler valueRoute(const Context& app_ctx, ValueHandler handler) {
  return [app_ctx, handler = std::move(handler)](const WebRequest& req, WebResponse& res) {
    Context ctx = app_ctx.WithTimeout(kValueDeadline);
    Result<std::string> value = handler(ctx, req);
    ctx.Cancel();  // releases the deadline's child context at once
    if (!value) {
      respondError(res, value.error());
      return;
    }
    respondRawJSON(res, 200, *value);
  };
}

ValueHandler requireOrderId(ValueHandler next) {
  return [next = std::move(next)](const Context& ctx, const WebRequest& req) -> Result<std::string> {
    if (Error e = checkOrderId(req.Param("id"))) return e;
    return next(ctx, req);
  };
}

Result<std::string> callBackend(Account& account, const Context& ctx, std::string_view method,
                                std::string_view path, const Body& body) {
  std::string raw;
  if (Error e = account.Request(ctx, method, path, body, IntoRaw(raw))) return e;
  return raw;
}

void serveQr(const WebRequest& req, WebResponse& res) {
  auto png = QrCodePng(req.Query("text"));
  if (!png) {
    res.status = 400;
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.body = png.error().message() + "\n";
    return;
  }
  res.status = 200;
  res.SetHeader("Content-Type", "image/png");
  res.body = std::move(*png);
}

}  // namespace orv::app
