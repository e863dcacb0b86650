#include "app/localapi/routes.h"

#include "app/controller/controller_view.h"
#include "app/localapi/routes_parts.h"

namespace orv::app {

ViewFn routeTable::view() const {
  return [ctl = deps.Ctl] { return EncodeView(ctl->View()); };
}

void routeTable::direct(std::string_view pattern, Handler handler) {
  Error e = router.Handle(pattern, std::move(handler));
  if (e && !failed) failed = e;
}

void routeTable::action(std::string_view path, Action act) {
  Error e = actionRoute(router, path, std::move(act), view());
  if (e && !failed) failed = e;
}

void routeTable::value(std::string_view pattern, ValueHandler handler) {
  direct(pattern, valueRoute(app_ctx, std::move(handler)));
}

Error routes(Router& router, const Context& app_ctx, const Deps& deps) {
  routeTable table{router, app_ctx, deps, std::make_shared<taskGroup>()};
  connectionRoutes(table);
  accountRoutes(table);
  shopRoutes(table);
  inviteRoutes(table);
  subRoutes(table);
  appRoutes(table);
  reportRoutes(table);
  return table.failed;
}

}  // namespace orv::app
