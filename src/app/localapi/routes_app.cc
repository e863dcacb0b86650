// The app's own endpoints: the polled app view, the seen notice, the update offer,
// the shell's URL opening and clipboard, the QR image and the page's settings script.
#include <chrono>

#include "app/localapi/app_view.h"
#include "app/localapi/router_respond.h"
#include "app/localapi/routes_parts.h"
#include "build_settings.h"

namespace orv::app {

namespace {

// Lets the installer take over before the app goes away.
constexpr auto kQuitAfterLaunch = std::chrono::seconds(1);

// window.ORVANTA_CONFIG for the page: links that are build-time settings.
std::string pageConfigScript() {
  Json config = {{"privacyUrl", settings::kPrivacyUrl},
                 {"downloadUrl", settings::kDownloadPageUrl},
                 {"appleIdGuideUrl", settings::kAppleIdGuideUrl}};
  return "window.ORVANTA_CONFIG = " + config.dump(-1, ' ', false, Json::error_handler_t::replace) + ";\n";
}

}  // namespace

void appRoutes(routeTable& t) {
  auto store = t.deps.Store;
  auto remote = t.deps.Remote;
  auto updater = t.deps.Updater;
  Context app_ctx = t.app_ctx;
  t.direct("GET /api/app", [remote, store, updater](const WebRequest&, WebResponse& res) {
    respondJSON(res, 200, AppView(*remote, *store, *updater));
  });
  t.action("/api/notice/seen", [store](const WebRequest& req) {
    std::string id = req.Query("id");
    return store->UpdateSettings([&id](Settings& s) { s.seen_notice = id; });
  });
  t.action("/api/update/dismiss", [updater](const WebRequest&) {
    updater->Dismiss();
    return Error();
  });
  t.action("/api/update/start", [updater, app_ctx, quit = t.deps.Quit](const WebRequest&) {
    // This quit leaves the tunnel up, unlike the tray's: the installer stops it.
    updater->Start(app_ctx, [app_ctx, quit] {
      app_ctx.WaitFor(kQuitAfterLaunch);
      quit();
    });
    return Error();
  });
  t.action("/api/open", [open = t.deps.OpenURL](const WebRequest& req) {
    std::string url = req.Query("url");
    if (Error e = checkOpenUrl(url)) return e;
    return open(url);
  });
  t.action("/api/copy", [copy = t.deps.Copy](const WebRequest& req) {
    return copy(req.Query("text")) ? Error() : Error::New(kCopyFailedText);
  });
  t.direct("GET /api/qr", serveQr);
  t.direct("GET /config.js", [script = pageConfigScript()](const WebRequest&, WebResponse& res) {
    res.status = 200;
    res.SetHeader("Content-Type", "text/javascript; charset=utf-8");
    res.SetHeader("Cache-Control", "no-store");
    res.body = script;
  });
}

}  // namespace orv::app
