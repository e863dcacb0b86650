#include "engine/config/json_fields.h"

#include <algorithm>

#include "base/quote.h"

namespace orv::engine::jsonf {

const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

std::string Path(const std::string& parent, std::size_t index) { return parent + "[" + std::to_string(index) + "]"; }

Error TypeError(const std::string& path, std::string_view expected) {
  return Error::New(path + ": expected " + std::string(expected));
}

Error ExpectObject(const json& v, const std::string& path) {
  return v.is_object() ? Error() : TypeError(path, "an object");
}

Result<std::string> String(const json& obj, std::string_view key, const std::string& path, std::string def) {
  const json* v = Member(obj, key);
  if (!v) return def;
  if (!v->is_string()) return TypeError(Path(path, key), "a string");
  return v->get<std::string>();
}

Result<bool> Bool(const json& obj, std::string_view key, const std::string& path, bool def) {
  const json* v = Member(obj, key);
  if (!v) return def;
  if (!v->is_boolean()) return TypeError(Path(path, key), "true or false");
  return v->get<bool>();
}

Result<std::int64_t> Int(const json& obj, std::string_view key, const std::string& path, std::int64_t def,
                         std::int64_t min, std::int64_t max) {
  const json* v = Member(obj, key);
  if (!v) return def;
  if (!v->is_number_integer()) return TypeError(Path(path, key), "an integer");
  bool tooBig = v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(max);
  std::int64_t n = tooBig ? max : v->get<std::int64_t>();
  if (tooBig || n < min || n > max) {
    return Error::New(Path(path, key) + ": " + v->dump() + " is outside " + std::to_string(min) + ".." +
                      std::to_string(max));
  }
  return n;
}

Result<std::vector<std::string>> StringList(const json& obj, std::string_view key, const std::string& path) {
  const json* v = Member(obj, key);
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array()) return TypeError(Path(path, key), "a string or an array of strings");
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (!(*v)[i].is_string()) return TypeError(Path(Path(path, key), i), "a string");
    out.push_back((*v)[i].get<std::string>());
  }
  return out;
}

Error OnlyMembers(const json& obj, std::initializer_list<std::string_view> allowed, const std::string& path) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
      return Error::New((path.empty() ? std::string("config") : path) + ": unsupported member " + GoQuote(it.key()));
    }
  }
  return {};
}

}  // namespace orv::engine::jsonf
