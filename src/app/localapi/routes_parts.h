// What the local API's area tables share: the registration context, the background
// tasks the endpoints start, and input clean-up. Internal to routes*.cc.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/controller/controller_tasks.h"
#include "app/localapi/router.h"
#include "app/localapi/router_api.h"
#include "app/localapi/routes.h"
#include "base/context.h"

namespace orv::app {

// Everything an area's table needs while it registers its endpoints.
struct routeTable {
  Router& router;
  const Context& app_ctx;
  const Deps& deps;
  // Background tasks started by the endpoints. Handlers share it, so the router's
  // last copy of them waits for the tasks: none outlives the objects it uses.
  std::shared_ptr<taskGroup> tasks;

  // The first registration the router refused; later ones are still tried.
  Error failed;

  // The connection view that every action answers with.
  ViewFn view() const;
  // Registers a handler for `pattern` ("METHOD /path").
  void direct(std::string_view pattern, Handler handler);
  // Registers an action endpoint ("POST " + path) answering with view().
  void action(std::string_view path, Action act);
  // Registers a value endpoint under the app context's deadline.
  void value(std::string_view pattern, ValueHandler handler);
};

void connectionRoutes(routeTable& t);
void accountRoutes(routeTable& t);
void shopRoutes(routeTable& t);
void inviteRoutes(routeTable& t);
void subRoutes(routeTable& t);
void appRoutes(routeTable& t);
void reportRoutes(routeTable& t);

// Background tasks: each runs under `ctx` on a task of `tasks`, is never awaited by
// the request, and reports only through the next polls (or a log line).
void startMeasure(taskGroup& tasks, const Context& ctx, std::shared_ptr<Controller> ctl);
void startRefreshMe(taskGroup& tasks, const Context& ctx, std::shared_ptr<Controller> ctl);
// Refreshes the node list (a failure is logged after `failure_prefix`), then
// reloads the connection, whether or not the refresh failed.
void startNodeReload(taskGroup& tasks, const Context& ctx, std::shared_ptr<Controller> ctl,
                     std::string failure_prefix);
// After an e-mail verification: when the account was recovered, the node reload;
// in every case then the account summary.
void startRecovery(taskGroup& tasks, const Context& ctx, std::shared_ptr<Controller> ctl,
                   bool recovered);

// `text` without leading and trailing white space (ASCII and Unicode spaces).
std::string trimSpace(std::string_view text);

}  // namespace orv::app
