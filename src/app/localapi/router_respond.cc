#include "app/localapi/router_respond.h"

namespace orv::app {

void respondRawJSON(WebResponse& res, int status, std::string_view json_text) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.SetHeader("Cache-Control", "no-store");
  res.body.assign(json_text);
  res.body.push_back('\n');
}

void respondJSON(WebResponse& res, int status, const Json& value) {
  respondRawJSON(res, status, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Error readBody(const WebRequest& req, std::initializer_list<BodyField> fields) {
  std::string_view text = req.body;
  if (text.size() > kMaxBodyBytes) text = text.substr(0, kMaxBodyBytes);
  Error err = DecodeObject(text, [&](const Json& obj) -> Error {
    for (const BodyField& f : fields) {
      if (Error e = ReadString(obj, f.key, *f.out)) return e;
    }
    return {};
  });
  return err ? Error::New(kBadInputText) : Error();
}

Error checkOrderId(std::string_view id) {
  static constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  bool ok = id.size() == kShape.size();
  for (size_t i = 0; ok && i < id.size(); ++i) {
    char c = id[i];
    ok = kShape[i] == '-' ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  return ok ? Error() : Error::New(kBadOrderIdText);
}

Error checkOpenUrl(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("mailto:")) return {};
  return Error::New(kUnsupportedLinkText);
}

}  // namespace orv::app
