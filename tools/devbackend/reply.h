// What a backend operation hands back to the HTTP layer: a status and a JSON
// body. Refusals use the error shape every client expects, {"error": code}.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orv::devbackend {

using Json = nlohmann::ordered_json;

struct Reply {
  int status = 200;
  Json body = Json::object();

  static Reply Ok(Json body) { return Reply{200, std::move(body)}; }
  static Reply Refuse(int status, const std::string& code) { return Reply{status, Json{{"error", code}}}; }
  bool ok() const { return status >= 200 && status < 300; }
};

}  // namespace orv::devbackend
