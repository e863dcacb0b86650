#include "app/store/api_json.h"

#include "base/rawjson.h"

namespace orv::app {

Result<Json> ParseJson(std::string_view text) {
  if (Error e = rawjson::Validate(text)) return e;
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

Result<std::string> EncodeJson(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

Error DecodeObject(std::string_view text, const std::function<Error(const Json&)>& fields) {
  auto doc = ParseJson(text);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return Error::New(std::string("json: cannot unmarshal ") + doc->type_name() +
                      " into an object");
  }
  return fields(*doc);
}

namespace {

// The member when it is present and not null.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error wrongType(const Json& v, const char* key, const char* want) {
  return Error::New(std::string("json: cannot unmarshal ") + v.type_name() +
                    " into field " + key + " of type " + want);
}

}  // namespace

Error ReadString(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Error ReadOptionalString(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_string()) return wrongType(*it, key, "string");
  out = it->get<std::string>();
  return {};
}

Error ReadInt64(const Json& obj, const char* key, std::int64_t& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) {
      return wrongType(*v, key, "int64");
    }
    out = v->get<std::int64_t>();
    return {};
  }
  return wrongType(*v, key, "int64");
}

Error ReadBool(const Json& obj, const char* key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return wrongType(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

}  // namespace orv::app
