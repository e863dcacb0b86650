// Reading members of a request body that may be of any shape.
#pragma once

#include <string>

#include "reply.h"

namespace orv::devbackend {

// The member as text; empty when it is missing or not a string.
inline std::string Str(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace orv::devbackend
