// Answer and input helpers shared by the /api/* handlers.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "app/store/api_json.h"
#include "app/localapi/router_request.h"
#include "base/error.h"

namespace orv::app {

// Bodies longer than this are cut here, and the cut text then fails to decode.
inline constexpr size_t kMaxBodyBytes = 65536;

// Texts of the local HTTP API's own failures.
inline constexpr const char* kBadInputText = "输入格式不正确";
inline constexpr const char* kBadOrderIdText = "订单号格式不对";
inline constexpr const char* kUnsupportedLinkText = "不支持的链接";
inline constexpr const char* kCopyFailedText = "复制失败";

// Content-Type application/json, Cache-Control no-store, the value as compact JSON
// and a line feed. Invalid UTF-8 in strings becomes U+FFFD rather than failing.
void respondJSON(WebResponse& res, int status, const Json& value);
// The same for JSON text that must pass through byte for byte (backend bodies).
void respondRawJSON(WebResponse& res, int status, std::string_view json_text);

// One string member of a request body and where its value goes.
struct BodyField {
  const char* key;
  std::string* out;
};

// Decodes the first kMaxBodyBytes bytes of the body as one JSON object (or null)
// into `fields`: unknown keys are ignored, missing keys and null leave a field as it
// is. Any decoding failure (empty, cut, not JSON, wrong type) is kBadInputText.
Error readBody(const WebRequest& req, std::initializer_list<BodyField> fields);

// An order id must be a UUID in lowercase hex; otherwise kBadOrderIdText.
Error checkOrderId(std::string_view id);

// Only "https://" and "mailto:" links open, compared byte for byte; otherwise
// kUnsupportedLinkText.
Error checkOpenUrl(std::string_view url);

}  // namespace orv::app
