// The building blocks of the /api/* endpoints: action routes (do something, answer
// with the connection view), value routes (a backend call under a deadline, its
// answer passed on), the authorised backend call they make, the order id guard,
// the error answer and the QR image.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/account/account.h"
#include "app/backend/api.h"
#include "app/localapi/router.h"
#include "app/localapi/router_respond.h"
#include "base/context.h"

namespace orv::app {

// Every value endpoint's backend work is bounded by this.
inline constexpr std::chrono::seconds kValueDeadline{30};

// 400 with {"error": userMessage(err)}; every JSON endpoint fails this way.
void respondError(WebResponse& res, const Error& err);

// An action: gets the request (never its body) and does its work.
using Action = std::function<Error(const WebRequest&)>;
// The connection view taken after an action.
using ViewFn = std::function<Json()>;

// Registers "POST <path>": runs the action; an error goes to respondError,
// otherwise 200 with `view()` taken afterwards.
Error actionRoute(Router& router, std::string_view path, Action action, ViewFn view);

// A value endpoint's work: answers with JSON text (passed on byte for byte).
using ValueHandler = std::function<Result<std::string>(const Context&, const WebRequest&)>;

// A handler that runs `handler` under a child of `app_ctx` with kValueDeadline
// (never the request's own lifetime) and answers 200 with its text, or the error.
Handler valueRoute(const Context& app_ctx, ValueHandler handler);

// Checks the "{id}" segment with checkOrderId before `next` may read the body.
ValueHandler requireOrderId(ValueHandler next);

// The account's authorised request (token, one renewal after a 401), with the
// answer kept as raw JSON text. Errors pass through unchanged.
Result<std::string> callBackend(Account& account, const Context& ctx, std::string_view method,
                                std::string_view path, const Body& body);

// GET /api/qr: the "text" query value as a PNG QR code; text that cannot be
// encoded gets 400 with the encoder's message as plain text.
void serveQr(const WebRequest& req, WebResponse& res);

}  // namespace orv::app
