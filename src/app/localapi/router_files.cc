#include "app/localapi/router_files.h"

#include "app/localapi/router.h"

namespace orv::app {

std::string_view ContentTypeFor(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    if (name.size() >= t.ext.size() && name.substr(name.size() - t.ext.size()) == t.ext) {
      return t.type;
    }
  }
  return "application/octet-stream";
}

Handler FileHandler(std::span<const EmbeddedFile> files) {
  return [files](const WebRequest& req, WebResponse& res) {
    std::string name;
    if (req.method != "GET" || !PercentDecode(req.path, false, name) || name.empty() ||
        name[0] != '/') {
      NotFound(res);
      return;
    }
    name.erase(0, 1);
    if (name.empty()) name = "index.html";
    for (const EmbeddedFile& f : files) {
      if (f.name == name) {
        res.status = 200;
        res.SetHeader("Content-Type", std::string(ContentTypeFor(name)));
        res.body.assign(f.data);
        return;
      }
    }
    NotFound(res);
  };
}

}  // namespace orv::app
