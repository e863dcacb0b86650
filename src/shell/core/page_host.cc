#include "shell/core/page_host.h"

#include <memory>
#include <thread>

#include "base/logger.h"
#include "shell/core/page_exchange.h"
#include "shell/core/page_policy.h"

namespace orv::shell {

WebViewEvents PageEvents(PageHostParts parts) {
  auto shared = std::make_shared<const PageHostParts>(std::move(parts));
  WebViewEvents events;
  events.request = [shared](PageRequest request, Respond respond) {
    auto target = TargetInOrigin(request.uri);
    if (!target) {
      respond(ForeignRequestRefusal());
      return;
    }
    app::WebRequest req = ToWebRequest(std::move(request), std::move(*target));
    std::thread([shared, req = std::move(req), respond = std::move(respond)]() mutable {
      auto answer = std::make_shared<PageResponse>(ToPageResponse(shared->serve(std::move(req))));
      shared->post([respond = std::move(respond), answer] { respond(std::move(*answer)); });
    }).detach();
  };
  events.navigation = [](const std::string& uri) {
    if (AllowNavigation(uri)) return true;
    log::Print("已阻止页面跳转：" + uri);
    return false;
  };
  events.new_window = [shared](const std::string& uri) {
    if (!OpenNewWindowExternally(uri)) return;
    // The system may take a moment to start the browser; the UI thread goes on.
    std::thread([shared, uri] {
      if (Error e = shared->open_url(uri)) log::Print("无法打开链接：" + e.message());
    }).detach();
  };
  return events;
}

}  // namespace orv::shell
