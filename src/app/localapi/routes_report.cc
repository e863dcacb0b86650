// The problem report from the page: written where the user finds it, its
// folder opened; the answer names the file so the page can say where it is.
#include "app/localapi/routes_parts.h"
#include "app/report/report.h"
#include "app/store/api_json.h"
#include "base/logger.h"

namespace orv::app {

void reportRoutes(routeTable& t) {
  t.value("POST /api/report", [ctl = t.deps.Ctl, store = t.deps.Store, show = t.deps.ShowFile](
                                  const Context& ctx, const WebRequest&) -> Result<std::string> {
    auto path = ExportReport(ctx, *ctl, *store);
    if (!path) return Error::New("问题报告导出失败：" + path.error().message());
    log::Print("问题报告已保存到 " + *path);
    if (show) {
      if (Error e = show(*path)) log::Print("无法打开报告所在的文件夹：" + e.message());
    }
    return Json{{"path", *path}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  });
}

}  // namespace orv::app
