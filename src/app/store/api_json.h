// JSON decoding for backend answers and stored records. Decoding follows the
// usual lenient rules for records: absent members and null leave a field as it
// was, unknown members are ignored, and a member of the wrong type is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orv::app {

using Json = nlohmann::ordered_json;

// Parses one JSON value; errors carry the usual decoder wording
// ("unexpected end of JSON input").
Result<Json> ParseJson(std::string_view text);

// Encodes compactly; fails (never throws) on text that is not valid UTF-8.
Result<std::string> EncodeJson(const Json& value);

// Decodes `text` as an object and hands it to `fields`. null decodes to nothing;
// any other non-object is an error.
Error DecodeObject(std::string_view text, const std::function<Error(const Json&)>& fields);

// Field readers for DecodeObject; each names the member in its error.
Error ReadString(const Json& obj, const char* key, std::string& out);
Error ReadOptionalString(const Json& obj, const char* key, std::optional<std::string>& out);
Error ReadInt64(const Json& obj, const char* key, std::int64_t& out);
Error ReadBool(const Json& obj, const char* key, bool& out);

}  // namespace orv::app
